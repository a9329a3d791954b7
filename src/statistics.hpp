#pragma once
// Figures of a set of reaction times, and the one-line summary of a run.
#include <cstddef>
#include <string>
#include <vector>

struct Figures {
    std::size_t count = 0;
    double mean = 0.0;
    double median = 0.0;
    double best = 0.0;
    double sd = 0.0;  // sample standard deviation; 0 with fewer than two values
};

// Reorders `values`.
Figures figures_of(std::vector<double>& values);

// "5 reactions (1 early): mean 0.243 s, median 0.238 s, best 0.201 s, sd 0.021 s"
// from the reactions in seconds. A single reaction has no sd; with none only
// the counts are given.
std::string summary_line(std::vector<double> seconds, std::size_t early);
