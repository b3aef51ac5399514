// The built DLLs, as a Windows program loads them: NUVRA.dll's export
// directory is exactly the table of src/api/export_table.txt (module name,
// ordinals, plain and decorated names, one address for each pair; the
// functions of nuvra_fs.h from ordinal 52 under their plain names), the byte
// counts there are what the compiler makes of the signatures in nuvra.h and
// nuvra_fs.h,
// Corvane.dll exports its own table, and neither needs a DLL beyond the
// system's own (and NUVRA.dll Corvane.dll).
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuvra.h"
#include "nuvra_fs.h"

namespace {

struct TableRow {
    std::string name;
    std::string bytes;    // a number, or "cdecl"
    bool aliased = true;  // above the line ALIASES: a decorated name too
};

std::vector<TableRow> ReadTable(const std::string& relative) {
    const char* source = std::getenv("NUVRA_SOURCE_DIR");
    std::vector<TableRow> rows;
    if (source == nullptr) {
        ADD_FAILURE() << "NUVRA_SOURCE_DIR is not set";
        return rows;
    }
    std::ifstream file(std::string(source) + "/" + relative);
    EXPECT_TRUE(file.good()) << relative;
    std::string line;
    bool aliased = true;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        TableRow row;
        row.aliased = aliased;
        if (fields >> row.name >> row.bytes) {
            rows.push_back(row);
        } else if (row.name == "ALIASES") {
            aliased = false;
        }
    }
    return rows;
}

// The export directory of a loaded module, read from its image in memory.
struct Exports {
    std::string module;
    DWORD base = 0;
    std::vector<DWORD> addresses;  // by ordinal - base
    std::map<DWORD, std::string> namesByOrdinal;
    std::vector<std::string> imports;  // the DLLs it imports from
};

Exports ReadExports(HMODULE module) {
    Exports out;
    const auto* image = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& exportEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + exportEntry.VirtualAddress);
    out.module = reinterpret_cast<const char*>(image + directory->Name);
    out.base = directory->Base;
    const auto* functions = reinterpret_cast<const DWORD*>(image + directory->AddressOfFunctions);
    out.addresses.assign(functions, functions + directory->NumberOfFunctions);
    const auto* names = reinterpret_cast<const DWORD*>(image + directory->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(image + directory->AddressOfNameOrdinals);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        out.namesByOrdinal[directory->Base + ordinals[i]] = reinterpret_cast<const char*>(image + names[i]);
    const IMAGE_DATA_DIRECTORY& importEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + importEntry.VirtualAddress);
         entry->Name != 0; ++entry)
        out.imports.emplace_back(reinterpret_cast<const char*>(image + entry->Name));
    return out;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void ExpectOnlySystemImports(const Exports& exports, const std::vector<std::string>& ours) {
    // What MinGW's compiler would otherwise bring: libstdc++-6.dll,
    // libgcc_s_dw2-1.dll, libwinpthread-1.dll.
    std::vector<std::string> allowed = {"kernel32.dll", "msvcrt.dll", "bcrypt.dll"};
    for (const std::string& name : ours) allowed.push_back(Lower(name));
    for (const std::string& name : exports.imports)
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), Lower(name)), allowed.end())
            << exports.module << " imports " << name;
}

template <typename R, typename... A>
constexpr unsigned ArgBytes(R(__stdcall*)(A...)) {
    return (0u + ... + ((sizeof(A) + 3u) & ~3u));
}

// The argument bytes of every export as the compiler sees nuvra.h.
const std::map<std::string, unsigned>& SignatureBytes() {
    using DllMainType = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    static const std::map<std::string, unsigned> bytes = {
        {"DllMain", ArgBytes(DllMainType{})},
        {"NUVRA_GetError", ArgBytes(&NUVRA_GetError)},
        {"NUVRA_Create", ArgBytes(&NUVRA_Create)},
        {"NUVRA_Open", ArgBytes(&NUVRA_Open)},
        {"NUVRA_Read", ArgBytes(&NUVRA_Read)},
        {"NUVRA_Write", ArgBytes(&NUVRA_Write)},
        {"NUVRA_Delete", ArgBytes(&NUVRA_Delete)},
        {"NUVRA_Seek", ArgBytes(&NUVRA_Seek)},
        {"NUVRA_Close", ArgBytes(&NUVRA_Close)},
        {"NUVRA_GetAttribute", ArgBytes(&NUVRA_GetAttribute)},
        {"NUVRA_SetAttribute", ArgBytes(&NUVRA_SetAttribute)},
        {"NUVRA_Rename", ArgBytes(&NUVRA_Rename)},
        {"NUVRA_CreateDir", ArgBytes(&NUVRA_CreateDir)},
        {"NUVRA_DeleteDir", ArgBytes(&NUVRA_DeleteDir)},
        {"NUVRA_ChangeDir", ArgBytes(&NUVRA_ChangeDir)},
        {"NUVRA_ListDir", ArgBytes(&NUVRA_ListDir)},
        {"NUVRA_ListDev", ArgBytes(&NUVRA_ListDev)},
        {"NUVRA_SetWindow", ArgBytes(&NUVRA_SetWindow)},
        {"NUVRA_OpenDev", ArgBytes(&NUVRA_OpenDev)},
        {"NUVRA_CloseDev", ArgBytes(&NUVRA_CloseDev)},
        {"NUVRA_GetMeidaAttribute", ArgBytes(&NUVRA_GetMeidaAttribute)},
        {"NUVRA_Format", ArgBytes(&NUVRA_Format)},
        {"NUVRA_MediaFormat", ArgBytes(&NUVRA_MediaFormat)},
        {"NUVRA_isFormatDone", ArgBytes(&NUVRA_isFormatDone)},
        {"NUVRA_SetOption", ArgBytes(&NUVRA_SetOption)},
        {"NUVRA_SetTimeout", ArgBytes(&NUVRA_SetTimeout)},
        {"nuvra_mount", ArgBytes(&nuvra_mount)},
        {"nuvra_unmount", ArgBytes(&nuvra_unmount)},
        {"nuvra_statvfs", ArgBytes(&nuvra_statvfs)},
        {"nuvra_set_label", ArgBytes(&nuvra_set_label)},
        {"nuvra_stat", ArgBytes(&nuvra_stat)},
        {"nuvra_opendir", ArgBytes(&nuvra_opendir)},
        {"nuvra_readdir", ArgBytes(&nuvra_readdir)},
        {"nuvra_closedir", ArgBytes(&nuvra_closedir)},
        {"nuvra_set_times", ArgBytes(&nuvra_set_times)},
        {"nuvra_set_attributes", ArgBytes(&nuvra_set_attributes)},
        {"nuvra_mkdir", ArgBytes(&nuvra_mkdir)},
        {"nuvra_rmdir", ArgBytes(&nuvra_rmdir)},
        {"nuvra_unlink", ArgBytes(&nuvra_unlink)},
        {"nuvra_rename", ArgBytes(&nuvra_rename)},
        {"nuvra_open", ArgBytes(&nuvra_open)},
        {"nuvra_read", ArgBytes(&nuvra_read)},
        {"nuvra_write", ArgBytes(&nuvra_write)},
        {"nuvra_pread", ArgBytes(&nuvra_pread)},
        {"nuvra_pwrite", ArgBytes(&nuvra_pwrite)},
        {"nuvra_seek", ArgBytes(&nuvra_seek)},
        {"nuvra_tell", ArgBytes(&nuvra_tell)},
        {"nuvra_truncate", ArgBytes(&nuvra_truncate)},
        {"nuvra_fstat", ArgBytes(&nuvra_fstat)},
        {"nuvra_sync", ArgBytes(&nuvra_sync)},
        {"nuvra_close", ArgBytes(&nuvra_close)},
        {"nuvra_format", ArgBytes(&nuvra_format)},
    };
    return bytes;
}

// An export of module as a function of type F.
template <typename F>
F Proc(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::LoadLibraryA("NUVRA.dll");
        ASSERT_NE(module_, nullptr) << "LoadLibrary NUVRA.dll: error " << ::GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_F(LoadedDll, ExportsExactlyTheTable) {
    const std::vector<TableRow> table = ReadTable("src/api/export_table.txt");
    ASSERT_EQ(table.size(), 52u);
    ASSERT_EQ(table[0].name, "DllMain");

    // Ordinal 1 DllMain, 2 to 26 the plain names of nuvra.h in table order,
    // 27 to 51 their decorated names in ASCII order, 52 to 77 the plain
    // names of nuvra_fs.h in table order.
    std::map<DWORD, std::string> expected;
    std::vector<std::string> decorated;
    DWORD ordinal = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].aliased) continue;
        expected[++ordinal] = table[i].name;
        if (i > 0) decorated.push_back("_" + table[i].name + "@" + table[i].bytes);
    }
    ASSERT_EQ(ordinal, 26u);
    std::sort(decorated.begin(), decorated.end());
    for (const std::string& name : decorated) expected[++ordinal] = name;
    for (const TableRow& row : table) {
        if (!row.aliased) expected[++ordinal] = row.name;
    }

    const Exports exports = ReadExports(module_);
    EXPECT_EQ(exports.module, "NUVRA.dll");
    EXPECT_EQ(exports.base, 1u);
    EXPECT_EQ(exports.addresses.size(), 77u);
    EXPECT_EQ(exports.namesByOrdinal, expected);

    // Each decorated name is the same code as its plain one.
    for (const auto& [at, name] : expected) {
        if (at < 27 || at > 51) continue;
        const std::string plain = name.substr(1, name.find('@') - 1);
        SCOPED_TRACE(name);
        const FARPROC a = ::GetProcAddress(module_, plain.c_str());
        const FARPROC b = ::GetProcAddress(module_, name.c_str());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
    }
    ExpectOnlySystemImports(exports, {"Corvane.dll"});
}

TEST_F(LoadedDll, TableBytesAreWhatTheSignaturesTake) {
    for (const TableRow& row : ReadTable("src/api/export_table.txt")) {
        SCOPED_TRACE(row.name);
        const auto found = SignatureBytes().find(row.name);
        ASSERT_NE(found, SignatureBytes().end());
        EXPECT_EQ(row.bytes, std::to_string(found->second));
    }
    EXPECT_EQ(SignatureBytes().size(), 52u);
}

TEST_F(LoadedDll, ProcessAttachReadiedTheLibrary) {
    // Before any call the last result is 0; an open of a missing card then
    // reaches the block library (not busy, as without the registry's
    // semaphore), and the option word starts at 0.
    using GetError = uint32_t(__stdcall*)();
    using OpenDev = NUVRA_DEVICE(__stdcall*)(const char*);
    using SetOption = uint32_t(__stdcall*)(uint32_t, uint32_t);
    const auto getError = Proc<GetError>(module_, "NUVRA_GetError");
    const auto openDev = Proc<OpenDev>(module_, "_NUVRA_OpenDev@4");
    const auto setOption = Proc<SetOption>(module_, "NUVRA_SetOption");
    ASSERT_TRUE(getError != nullptr && openDev != nullptr && setOption != nullptr);
    EXPECT_EQ(getError(), 0u);
    EXPECT_EQ(setOption(0, 0), 0u);
    EXPECT_EQ(openDev("Z:\\no\\such\\card.img"), nullptr);
    EXPECT_NE(getError(), NUVRA_E_BUSY);
    EXPECT_EQ(getError() >> 16, 0x4E55u);
}

TEST(CorvaneDll, ExportsItsTablePlainAndNeedsOnlyTheSystem) {
    const HMODULE module = ::LoadLibraryA("Corvane.dll");
    ASSERT_NE(module, nullptr) << "LoadLibrary Corvane.dll: error " << ::GetLastError();
    const std::vector<TableRow> table = ReadTable("corvane/export_table.txt");
    std::map<DWORD, std::string> expected;
    for (std::size_t i = 0; i < table.size(); ++i) expected[static_cast<DWORD>(i + 1)] = table[i].name;
    const Exports exports = ReadExports(module);
    EXPECT_EQ(exports.module, "Corvane.dll");
    EXPECT_EQ(exports.namesByOrdinal, expected);
    ExpectOnlySystemImports(exports, {});
    ::FreeLibrary(module);
}

}  // namespace
