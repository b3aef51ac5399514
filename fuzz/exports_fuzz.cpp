// Fuzzes the exports' arguments.  The input is a program of calls on a sound
// card of our own format: each step is an opcode byte and its arguments read
// from the input (names of any bytes and length, null pointers, handles that
// are valid, closed, null or strangers, modes, seek origins and offsets,
// sizes, record capacities, option bits).  Every call must answer a code of
// either library, in time, and touch no memory it was not given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/registry.h"
#include "fuzz_support.h"

namespace nuvra::fuzz {
namespace {

constexpr const char* kCard = "fz-exports";
constexpr const char* kCardDevice = "sim:fz-exports";
constexpr const char* kSmall = "fz-small";
// Input left after this many steps is not read, which bounds how long one input can run.
constexpr int kMaxSteps = 64;

// Hands out the input from front to back and never reads past it. Once it is used up every further
// byte is 0, so a step begun near the end still gets all its arguments, and its names and handles
// then come out null. The bytes are borrowed and must outlive the reader.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool Done() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Lowest byte first, built by shifts so that an input means the same on any host: the bytes
    // 0x10, 0x02, 0, 0 give 0x210.
    std::uint32_t Word() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
        return v;
    }
    // A text of any bytes: a length byte, then that many bytes (a NUL among
    // them ends the text early, as C sees it).
    std::string Text() {
        const std::size_t n = Byte();
        std::string s;
        // The length may promise more than is left; the text then ends with the input instead of
        // being filled up with zeros.
        for (std::size_t i = 0; i < n && !Done(); ++i) s += static_cast<char>(Byte());
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The handles gathered so far in a run, from which later steps draw live and stale ones; a null
// slot is empty. Closing a device clears it from the device slots but leaves the files opened
// through it in theirs, so later calls also meet files whose device is gone.
struct State {
    std::array<NUVRA_DEVICE, 3> devices{};
    std::array<NUVRA_FILE, 6> files{};
    std::array<NUVRA_DEVICE, 6> fileDevice{};
    NUVRA_DEVICE closed = nullptr;  // a handle closed since: its address is stale
    NUVRA_FILE closedFile = nullptr;
    int stranger = 0;  // an address that was never a handle
};

// A name argument: fuzzed text, or a few that matter (null, empty, too long,
// dots, a backslash).
const char* NameArg(Reader& in, std::string& storage) {
    // The result may point into storage, so storage must outlive the call that gets the name, and
    // a call with two names needs two of them. Only picks 5 to 7 of the eight read on in the
    // input.
    const std::uint8_t pick = in.Byte();
    switch (pick % 8) {
        case 0: return nullptr;
        case 1: return "";
        case 2: storage.assign(300, 'N'); return storage.c_str();
        case 3: return "..";
        case 4: return "\\";
        default: storage = in.Text(); return storage.c_str();
    }
}

// A device name: always a simulated card (a fuzzed path could name a real
// file, which a format would overwrite), or null, empty or too long.
const char* DeviceNameArg(Reader& in, std::string& storage) {
    const std::uint8_t pick = in.Byte();
    switch (pick % 6) {
        case 0: return nullptr;
        case 1: return "";
        case 2: storage = "sim:" + std::string(70, 'x'); return storage.c_str();
        case 3: return kCardDevice;
        // The 2000-sector card, so that opens and formats also meet one much smaller than the main
        // card.
        case 4: storage = std::string("sim:") + kSmall; return storage.c_str();
        // The prefix goes in front of whatever the input holds, even an empty text, so no input
        // can lead out of the simulated names.
        default: storage = "sim:" + in.Text(); return storage.c_str();
    }
}

// Half the picks give a null, closed or strange handle, the other half a slot, which may be empty.
// The same byte chooses the slot: pick 9 has 9 % 6 = 3 and so takes the default, then 9 % 3 = 0
// gives slot 0.
NUVRA_DEVICE DeviceArg(Reader& in, State& st) {
    const std::uint8_t pick = in.Byte();
    switch (pick % 6) {
        case 0: return nullptr;
        case 1: return st.closed;
        case 2: return reinterpret_cast<NUVRA_DEVICE>(&st.stranger);
        default: return st.devices[pick % st.devices.size()];
    }
}

// Drawn independently of the device, so a call may well get a file that belongs to another one.
// Every slot can be reached: picks 3 and 11 both leave 3 modulo 8, but lead to slots 3 and 5.
NUVRA_FILE FileArg(Reader& in, State& st) {
    const std::uint8_t pick = in.Byte();
    switch (pick % 8) {
        case 0: return nullptr;
        case 1: return st.closedFile;
        case 2: return reinterpret_cast<NUVRA_FILE>(&st.stranger);
        default: return st.files[pick % st.files.size()];
    }
}

// The calls that take a device handle and one name, or two.
struct OneNameCall {
    const char* what;
    int (*call)(NUVRA_DEVICE, const char*);
};
// The order is tied to the opcodes in Step: 3, 4 and 5 take the first three entries and 7 the
// last.
constexpr OneNameCall kOneNameCalls[] = {{"NUVRA_ChangeDir", NUVRA_ChangeDir},
                                         {"NUVRA_CreateDir", NUVRA_CreateDir},
                                         {"NUVRA_DeleteDir", NUVRA_DeleteDir},
                                         {"NUVRA_Delete", NUVRA_Delete}};
struct TwoNameCall {
    const char* what;
    int (*call)(NUVRA_DEVICE, const char*, const char*);
};
// Opcode 6 takes the first entry, opcode 8 the second.
constexpr TwoNameCall kTwoNameCalls[] = {{"NUVRA_Create", NUVRA_Create}, {"NUVRA_Rename", NUVRA_Rename}};

// Makes one call, chosen by the opcode byte modulo 20. The arguments are read in statements of
// their own before the call, since C++ leaves open the order in which a call's arguments are
// evaluated. The order of these reads is the input's format: moving, adding or dropping one
// changes what the rest of a saved input does. The strings a and b hold the names until the call
// has returned.
void Step(Reader& in, State& st) {
    std::string a;
    std::string b;
    const std::uint8_t op = in.Byte();
    switch (op % 20) {
        case 3:
        case 4:
        case 5:
        case 7: {
            // Opcode 7 is counted as 6 to close the gap that 6 leaves in this group: 5 gives index
            // 2, and 7 gives 6 - 3 = 3.
            const OneNameCall& c = kOneNameCalls[(op % 20 == 7 ? 6 : op % 20) - 3];
            NUVRA_DEVICE h = DeviceArg(in, st);
            const char* name = NameArg(in, a);
            Export(c.what, [&] { return c.call(h, name); });
            break;
        }
        case 6:
        case 8: {
            const TwoNameCall& c = kTwoNameCalls[op % 20 == 6 ? 0 : 1];
            NUVRA_DEVICE h = DeviceArg(in, st);
            const char* first = NameArg(in, a);
            const char* second = NameArg(in, b);
            Export(c.what, [&] { return c.call(h, first, second); });
            break;
        }
        case 0: {
            const char* name = DeviceNameArg(in, a);
            const std::size_t slot = in.Byte() % st.devices.size();
            NUVRA_DEVICE h = nullptr;
            Export("NUVRA_OpenDev", [&] {
                h = NUVRA_OpenDev(name);
                return h != nullptr ? 1 : 0;
            });
            // A failed open keeps the slot's old handle. A good one replaces it without closing
            // it, so a run can have more opens outstanding than there are slots.
            if (h != nullptr) st.devices[slot] = h;
            break;
        }
        case 1: {
            const std::size_t slot = in.Byte() % st.devices.size();
            // Taken straight from a slot, not from DeviceArg, so a handle that gets closed is one
            // the slots know and can forget. An empty slot tries the close with null.
            NUVRA_DEVICE h = st.devices[slot];
            if (Export("NUVRA_CloseDev", [&] { return NUVRA_CloseDev(h); })) {
                // Another slot may hold the same handle: it is stale there too.
                for (auto& d : st.devices) d = d == h ? nullptr : d;
                st.closed = h;
            }
            break;
        }
        case 2: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            const std::uint32_t capacity = in.Byte() % 40;
            // Null for one byte value in eight. Tests of this kind also choose null once the input
            // has run out, as the byte is then 0.
            const bool nullRecords = (in.Byte() & 7) == 0;
            std::vector<DirListing> records(capacity);  // exactly the room told, so ASan sees a step past it
            std::uint32_t count = capacity;
            const bool nullCount = (in.Byte() & 15) == 0;
            Export("NUVRA_ListDir", [&] {
                return NUVRA_ListDir(h, nullRecords ? nullptr : records.data(), nullCount ? nullptr : &count);
            });
            break;
        }
        case 9: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            const char* name = NameArg(in, a);
            EntryInfo info{};
            const bool none = (in.Byte() & 7) == 0;
            Export("NUVRA_GetAttribute", [&] { return NUVRA_GetAttribute(h, name, none ? nullptr : &info); });
            break;
        }
        case 10: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            const char* name = NameArg(in, a);
            EntryInfo info{};
            const std::uint32_t size = in.Word();
            // The shift is 0 to 24, so the divisor is never 0 and the size stays below 16 MiB.
            // Small bounds come up as readily as large ones: a shift of 9 keeps the size under
            // 512, a shift of 0 makes it 0.
            info.size = size % (1u << (in.Byte() % 25));
            // Each of these uses four input bytes and keeps the low sixteen bits, whether or not
            // they make a real date or time.
            info.date = static_cast<std::uint16_t>(in.Word());
            info.time = static_cast<std::uint16_t>(in.Word());
            info.attributes = in.Word();
            const bool none = (in.Byte() & 7) == 0;
            Export("NUVRA_SetAttribute", [&] { return NUVRA_SetAttribute(h, name, none ? nullptr : &info); });
            break;
        }
        case 11: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            const char* name = NameArg(in, a);
            const std::uint8_t modeKind = in.Byte();
            // One kind in five passes any 32 bits; the others stay within 0 to 3, so that wild
            // modes do not crowd out the plain ones.
            const std::uint32_t mode = modeKind % 5 == 0 ? in.Word() : in.Byte() & 3u;
            const std::size_t slot = in.Byte() % st.files.size();
            NUVRA_FILE f = nullptr;
            Export("NUVRA_Open", [&] {
                f = NUVRA_Open(h, name, mode);
                return f != nullptr ? 1 : 0;
            });
            if (f != nullptr) {
                st.files[slot] = f;
                st.fileDevice[slot] = h;
            }
            break;
        }
        case 12: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            const std::size_t slot = in.Byte() % st.files.size();
            // The file comes from a slot but the device from DeviceArg, so a close is also tried
            // through a wrong, closed or null device. The slots change only if the call reports
            // success.
            NUVRA_FILE f = st.files[slot];
            if (Export("NUVRA_Close", [&] { return NUVRA_Close(h, f); })) {
                for (auto& x : st.files) x = x == f ? nullptr : x;
                st.closedFile = f;
            }
            break;
        }
        case 13: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            NUVRA_FILE f = FileArg(in, st);
            const std::uint32_t count = in.Word() % 200000;
            // With a count of 0 the vector is empty and its data() may itself be null.
            std::vector<std::uint8_t> buffer(count);  // exactly count bytes
            std::uint32_t done = 0;
            const bool nullBuffer = (in.Byte() & 15) == 0;
            const bool nullDone = (in.Byte() & 15) == 0;
            Export("NUVRA_Read", [&] {
                return NUVRA_Read(h, f, nullBuffer ? nullptr : buffer.data(), count, nullDone ? nullptr : &done);
            });
            // This holds for failed calls too: done starts at 0 and stays there when the call was
            // given null in its place.
            if (done > count) Fail("NUVRA_Read", "more bytes than asked for", done);
            break;
        }
        case 14: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            NUVRA_FILE f = FileArg(in, st);
            const std::uint32_t count = in.Word() % 200000;
            const std::uint8_t fill = in.Byte();
            // One value repeated, so a write of up to 199999 bytes costs the input a single byte
            // of data.
            std::vector<std::uint8_t> buffer(count, fill);
            std::uint32_t done = 0;
            const bool nullBuffer = (in.Byte() & 15) == 0;
            const bool nullDone = (in.Byte() & 15) == 0;
            Export("NUVRA_Write", [&] {
                return NUVRA_Write(h, f, nullBuffer ? nullptr : buffer.data(), count, nullDone ? nullptr : &done);
            });
            if (done > count) Fail("NUVRA_Write", "more bytes than given", done);
            break;
        }
        case 15: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            NUVRA_FILE f = FileArg(in, st);
            // Taken as signed, so seeks go backwards too: four bytes of 0xFF give -1.
            const auto offset = static_cast<std::int32_t>(in.Word());
            const std::uint8_t originKind = in.Byte();
            // Four kinds in five keep the origin within 0 to 2, the rest pass any 32 bits.
            const std::uint32_t origin = originKind % 5 == 0 ? in.Word() : in.Byte() % 3u;
            std::uint32_t at = 0;
            const bool none = (in.Byte() & 15) == 0;
            Export("NUVRA_Seek", [&] { return NUVRA_Seek(h, f, offset, origin, none ? nullptr : &at); });
            break;
        }
        case 16: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            MediaAttributes media{};
            const bool none = (in.Byte() & 7) == 0;
            Export("NUVRA_GetMeidaAttribute", [&] { return NUVRA_GetMeidaAttribute(h, none ? nullptr : &media); });
            break;
        }
        case 17: {
            const char* name = DeviceNameArg(in, a);
            const std::uint8_t setKind = in.Byte();
            const std::uint32_t set = setKind % 3 == 0 ? in.Word() : in.Byte() & 1u;
            // Nothing is closed first, so the card may be formatted while handles are open on it,
            // and later steps go on using those handles.
            Export("NUVRA_Format", [&] { return NUVRA_Format(name, set); });
            break;
        }
        case 18: {
            const std::uint8_t pick = in.Byte();
            if (pick % 4 == 0) {
                std::string name;
                const char* device = DeviceNameArg(in, name);
                Export("NUVRA_MediaFormat", [&] { return NUVRA_MediaFormat(device); });
            } else {
                // This call returns a code itself, not success or failure, so the code is checked
                // directly and not through Export.
                CheckCode("NUVRA_isFormatDone", NUVRA_isFormatDone());
            }
            break;
        }
        // Only opcode 19 comes here. Four calls share it by a second byte, so each is drawn about
        // a quarter as often as a call with an opcode of its own.
        default: {
            NUVRA_DEVICE h = DeviceArg(in, st);
            const std::uint8_t pick = in.Byte();
            if (pick % 4 == 0) {
                // Drawn separately, so the same bit may be asked to be both set and cleared.
                const std::uint32_t set = in.Word();
                const std::uint32_t clear = in.Word();
                (void)NUVRA_SetOption(set, clear);
            } else if (pick % 4 == 1) {
                // A valid handle's window call leaves the last result alone
                // (a full list answers 0 and keeps it), so only the answer
                // and the code's space are checked.
                const std::uint32_t value = in.Word();
                const int answer = NUVRA_SetWindow(h, value);
                if (answer != 0 && answer != 1)
                    Fail("NUVRA_SetWindow", "an answer other than 0 or 1", NUVRA_GetError());
                CheckCode("NUVRA_SetWindow", NUVRA_GetError());
            } else if (pick % 4 == 2) {
                std::uint32_t timeout = in.Word();
                const bool none = (in.Byte() & 7) == 0;
                Export("NUVRA_SetTimeout", [&] { return NUVRA_SetTimeout(h, none ? nullptr : &timeout); });
            } else {
                const std::uint32_t capacity = in.Byte() % 4;
                std::vector<std::uint8_t> list(std::size_t{capacity} * 264);
                std::uint32_t count = capacity;
                const bool nullCount = (in.Byte() & 7) == 0;
                Export("NUVRA_ListDev", [&] {
                    // A capacity of 0 always passes a null list, while the count, unless null as
                    // well, says 0.
                    return NUVRA_ListDev(capacity == 0 ? nullptr : list.data(), nullCount ? nullptr : &count);
                });
            }
            break;
        }
    }
}

}  // namespace
}  // namespace nuvra::fuzz

// Runs one input from a fresh start: the library is detached and attached again and the cards are
// made anew, because the fuzzer calls this many times in one process and an input must not depend
// on those before it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvra::fuzz;
    nuvra::LibraryDetach();
    (void)nuvra::LibraryAttach();
    CVNT_Reset();
    if (CVNT_CreateSimCard(kCard, 32000) != CVN_OK || CVNT_CreateSimCard(kSmall, 2000) != CVN_OK) return 0;
    // Only the main card is formatted; the small one stays blank until a step formats it. If the
    // setup fails the input is skipped.
    if (NUVRA_Format(kCardDevice, 0) != 1) return 0;
    State st;
    // Gives slot 0 an open device, so that even a short input can reach calls on a valid handle
    // without spending a step on opening one.
    st.devices[0] = NUVRA_OpenDev(kCardDevice);
    Reader in(data, size);
    // An empty input makes no step at all, but still goes through the setup and the detach.
    for (int step = 0; step < kMaxSteps && !in.Done(); ++step) Step(in, st);
    // A format still erasing is stopped by the detach.
    nuvra::LibraryDetach();
    (void)nuvra::LibraryAttach();
    // Comes after the detach, as at the start, so that the library has let go before the simulated
    // cards are reset.
    CVNT_Reset();
    return 0;
}
