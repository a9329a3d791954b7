/*
 * Works out the count, mean, median, best and sample deviation of a set of reaction times and
 * words them as one line; summary_line takes its vector by value, so the reordering done by
 * figures_of stays within that copy.
 */
#include "statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

Figures figures_of(std::vector<double>& values)
{
    Figures figures;
    figures.count = values.size();
    // Leaves every figure at 0; the code below would divide by n = 0 and read a middle value that
    // is not there.
    if (values.empty()) {
        return figures;
    }
    const auto n = static_cast<double>(values.size());
    figures.mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
    double squares = 0.0;
    for (const double value : values) {
        squares += (value - figures.mean) * (value - figures.mean);
    }
    figures.sd = values.size() > 1 ? std::sqrt(squares / (n - 1.0)) : 0.0;
    // With an even count this is the upper of the two middle values. nth_element leaves nothing
    // greater in front of it, so the lower one is the front half's maximum: 0.20, 0.24, 0.26, 0.30
    // give (0.26 + 0.24) / 2 = 0.25.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    figures.median = *middle;
    if (values.size() % 2 == 0) {
        figures.median = (figures.median + *std::max_element(values.begin(), middle)) / 2.0;
    }
    figures.best = *std::min_element(values.begin(), values.end());
    return figures;
}

std::string summary_line(std::vector<double> seconds, std::size_t early)
{
    const Figures figures = figures_of(seconds);
    char text[256];
    int length = std::snprintf(text, sizeof text, "%zu reaction%s (%zu early)", figures.count,
                               figures.count == 1 ? "" : "s", early);
    if (figures.count > 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                ": mean %.3f s, median %.3f s, best %.3f s", figures.mean, figures.median,
                                figures.best);
    }
    if (figures.count > 1) {
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ", sd %.3f s",
                      figures.sd);
    }
    return text;
}
