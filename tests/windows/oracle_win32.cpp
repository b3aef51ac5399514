// How the oracles run for the Windows test programs.  mkfs.fat, mtools and
// fsck.fat are Linux programs: under Wine they run on its Linux side.  Wine
// starts a Linux program named by a Windows path (Z:\usr\bin\env) as it would a
// Windows one, but gives the caller neither a handle nor an exit code, so
// each call goes through a request folder of its own: the program and its
// arguments (every Windows path among them made the Linux path Wine maps it
// to) and the standard input, for oracle_runner.sh, which runs the tool
// under the same time limit as on Linux and leaves its output, its error
// output and, last, its exit code there.  Outside Wine there is no Linux
// side: no tool is found, and the tests that need one say they are skipped.
#include <windows.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/oracle.h"

#ifndef NUVRA_ORACLE_RUNNER
#error "NUVRA_ORACLE_RUNNER names oracle_runner.sh by its Linux path"
#endif

namespace nuvra::test {
namespace {

// The runner gives a tool 300 s and its kill 5 more; past this the Linux
// side is taken as gone.
constexpr int kAnswerSeconds = 330;

void Fatal(const std::string& message) { FAIL() << message; }

// Wine's own exports of kernel32 that map paths between the two sides; the
// Linux path comes in memory of the process heap.
using UnixFileName = char*(__cdecl*)(const WCHAR*);
using DosFileName = WCHAR*(__cdecl*)(const char*);

struct LinuxSide {
    UnixFileName unixFileName = nullptr;
    std::wstring env;  // /usr/bin/env by its Windows path, to start bash
};

// The Linux side, or null outside Wine.
const LinuxSide* Linux() {
    static const std::optional<LinuxSide> side = []() -> std::optional<LinuxSide> {
        const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        if (kernel == nullptr) return std::nullopt;
        LinuxSide made;
        made.unixFileName = reinterpret_cast<UnixFileName>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
        const auto dosFileName =
            reinterpret_cast<DosFileName>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
        if (made.unixFileName == nullptr || dosFileName == nullptr) return std::nullopt;
        WCHAR* env = dosFileName("/usr/bin/env");
        if (env == nullptr) return std::nullopt;
        made.env = env;
        ::HeapFree(::GetProcessHeap(), 0, env);
        return made;
    }();
    return side ? &*side : nullptr;
}

std::wstring Widen(const std::string& text, UINT codePage) {
    const int units = ::MultiByteToWideChar(codePage, 0, text.c_str(), -1, nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.c_str(), -1, wide.data(), units);
    wide.pop_back();  // the terminator
    return wide;
}

// "C:\..." or "C:/...": a path the Linux side must be told in its own form.
bool IsWindowsPath(const std::string& text) {
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 && text[1] == ':' &&
           (text[2] == '\\' || text[2] == '/');
}

// The Linux path of a Windows path (its bytes in the ANSI code page, as the
// tests made the file).
std::optional<std::string> UnixPath(const LinuxSide& side, const std::string& path) {
    char* unixPath = side.unixFileName(Widen(path, CP_ACP).c_str());
    if (unixPath == nullptr) return std::nullopt;
    std::string made = unixPath;
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return made;
}

// An argument as the tool takes it: a Windows path becomes its Linux path,
// an image's "@@OFFSET" kept.
std::string ToolArgument(const LinuxSide& side, const std::string& argument) {
    if (!IsWindowsPath(argument)) return argument;
    const std::size_t at = argument.find("@@");
    const std::string path = argument.substr(0, at);
    const std::optional<std::string> unixPath = UnixPath(side, path);
    if (!unixPath) return argument;
    return *unixPath + (at == std::string::npos ? std::string() : argument.substr(at));
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Starts oracle_runner.sh on the request folder.
bool StartRunner(const LinuxSide& side, const std::string& requestDir, DWORD& error) {
    const std::optional<std::string> unixDir = UnixPath(side, requestDir);
    if (!unixDir) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::wstring commandLine =
        L"env bash \"" + Widen(NUVRA_ORACLE_RUNNER, CP_UTF8) + L"\" \"" + Widen(*unixDir, CP_UTF8) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(side.env.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &process) == FALSE) {
        error = ::GetLastError();
        return false;
    }
    // Wine gives no handles for a Linux process; a system that did would.
    if (process.hThread != nullptr) ::CloseHandle(process.hThread);
    if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
    return true;
}

// Waits for the runner's exit code, the last thing it writes.
bool AwaitAnswer(const std::string& rcPath) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    for (int polls = 0; ::GetFileAttributesA(rcPath.c_str()) == INVALID_FILE_ATTRIBUTES; ++polls) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::Sleep(polls < 20 ? 0 : 1);
    }
    return true;
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::string& stdinText) {
    CommandResult result;
    if (argv.empty()) {
        result.err = "nothing to run";
        return result;
    }
    const LinuxSide* side = Linux();
    if (side == nullptr) {
        result.exitCode = 127;
        result.err = argv[0] + ": not found (no Linux side: not under Wine)";
        return result;
    }
    ScratchDir request;
    if (request.Path().empty()) {
        result.err = "no request folder";
        return result;
    }
    std::string args;
    for (const std::string& argument : argv) args += ToolArgument(*side, argument) + '\0';
    WriteBytes(request.File("argv"), args);
    WriteBytes(request.File("stdin"), stdinText);
    DWORD error = 0;
    if (!StartRunner(*side, request.Path(), error)) {
        result.err = "cannot start " NUVRA_ORACLE_RUNNER " (system error " + std::to_string(error) + ")";
        return result;
    }
    if (!AwaitAnswer(request.File("rc"))) {
        result.err = "[no answer from the Linux side after " + std::to_string(kAnswerSeconds) + " s]";
        return result;
    }
    result.out = ReadBytes(request.File("out"));
    result.err = ReadBytes(request.File("err"));
    try {
        result.exitCode = std::stoi(ReadBytes(request.File("rc")));
    } catch (const std::exception&) {
        result.exitCode = -1;
        result.err += "\n[no exit code from the Linux side]";
    }
    return result;
}

bool HaveTool(const std::string& program) { return Run({"--which", program}).exitCode == 0; }

std::string ToolPath(const std::string& path) {
    const LinuxSide* side = Linux();
    if (side == nullptr || !IsWindowsPath(path)) return path;
    return UnixPath(*side, path).value_or(path);
}

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        ADD_FAILURE() << "no temporary folder: " << error.message();
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / ("nuvra-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate.generic_string();
            return;
        }
    }
    ADD_FAILURE() << "cannot make a scratch folder in " << base.string();
}

void MakeZeroImage(const std::string& path, std::uint32_t sectorCount) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) return Fatal("cannot create " + path);
    }
    std::error_code error;
    std::filesystem::resize_file(path, std::uint64_t{sectorCount} * 512, error);
    if (error) Fatal("cannot size " + path + ": " + error.message());
}

}  // namespace nuvra::test
