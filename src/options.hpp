#pragma once
// The command line, read without side effects: what the program is asked to
// do, and the texts it answers --help, --version and a mistake with.
#include <string>
#include <string_view>
#include <vector>

enum class Command { run, help, version, stats, mistake };

struct Options {
    Command command = Command::run;
    std::string log_path;    // --log FILE; empty when no log is kept
    bool summary = false;    // --summary
    std::string stats_path;  // --stats FILE
    std::string mistake;     // for Command::mistake: what is wrong, in one line
};

// The arguments after the program's name. Options are taken in order;
// --help and --version answer at once, the first mistake ends the reading.
// --log and --stats name one file each: given twice, they are a mistake.
Options parse_options(const std::vector<std::string_view>& arguments);

// A file name as it may be shown on the screen: control characters (C0, DEL
// and C1), bytes that are not UTF-8 and backslashes written as \xHH, so that
// no name can move the cursor, change colours or send the terminal anything.
std::string visible(std::string_view text);

std::string usage_text();
std::string help_text();
std::string version_text();
