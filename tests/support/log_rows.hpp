#pragma once
// The rows of a results log as the program writes them, each split into its
// fields, the header left out. The program's own rows hold no quoted field,
// so a comma always ends one; a log of another origin is --stats's to read.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rt_test {

inline std::vector<std::vector<std::string>> log_rows(const std::filesystem::path& log)
{
    std::ifstream file(log);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string>& fields = rows.emplace_back();
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            fields.push_back(cell);
        }
    }
    return rows;
}

// A row's fields put together again, for a test's message.
inline std::string row_text(const std::vector<std::string>& fields)
{
    std::string text;
    for (const std::string& field : fields) {
        text += (text.empty() ? "" : ",") + field;
    }
    return text;
}

}  // namespace rt_test
