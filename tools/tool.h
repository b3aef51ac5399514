#pragma once
// What the commands of nuvractl share: the parsed command line, the exit
// codes, and the one way a failure is told.
#include <cstdint>
#include <string>
#include <vector>

namespace nuvractl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // an operation failed
inline constexpr int kExitUsage = 2;   // the command line was wrong
// check answers as fsck.fat does: 0 a sound card, 1 findings (also once a
// repair mended them all), 2 a card that could not be checked or mended.
inline constexpr int kExitFindings = 1;
inline constexpr int kExitCheckFailed = 2;
// A copy ended by Ctrl-C, SIGTERM or a closed pipe, as a shell counts SIGINT.
inline constexpr int kExitInterrupted = 130;

// A command line after its options: the option letters given and the rest in order.
struct Args {
    std::string command;
    std::string options;
    std::vector<std::string> rest;
    bool haveLabel = false;  // format's --label L
    std::string label;

    [[nodiscard]] bool Has(char option) const { return options.find(option) != std::string::npos; }
};

// "nuvractl: OPERATION: PATH: TEXT (0xCODE)" on standard error; gives kExitFailed.
int Fail(const std::string& operation, const std::string& path, std::uint32_t code);
// "nuvractl: OPERATION: PATH: MESSAGE", for failures that carry no result code.
int FailText(const std::string& operation, const std::string& path, const std::string& message);
// Says what is wrong with the command line, prints the command's usage on
// standard error; gives kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// A note on standard error that is no failure.
void Note(const std::string& operation, const std::string& message);

// Ctrl-C, SIGTERM, SIGHUP and a closed pipe only raise a flag, which the
// copies look at between their steps, so that each ends cleanly.
void WatchInterrupts();
[[nodiscard]] bool Interrupted();

// The commands; each gets its arguments after the options, counted already.
int CmdInfo(const Args& args);
int CmdDf(const Args& args);
int CmdLs(const Args& args);
int CmdTree(const Args& args);
int CmdStat(const Args& args);
int CmdPut(const Args& args);
int CmdGet(const Args& args);
int CmdMkdir(const Args& args);
int CmdRmdir(const Args& args);
int CmdRm(const Args& args);
int CmdMv(const Args& args);
int CmdCp(const Args& args);
int CmdDu(const Args& args);
int CmdLabel(const Args& args);
int CmdMap(const Args& args);
int CmdAttrib(const Args& args);
int CmdFormat(const Args& args);
int CmdErase(const Args& args);
int CmdMkimage(const Args& args);
int CmdDevices(const Args& args);
int CmdCheck(const Args& args);

}  // namespace nuvractl
