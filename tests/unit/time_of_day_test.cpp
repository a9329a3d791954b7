/*
 * Checks the conversion of a nanosecond count into hour, minute, second and hundredth, and the
 * wait that leads from an instant to the middle of a hundredth. The two are also tested together:
 * a reading taken after that wait must lose exactly half a hundredth to truncation. The last test
 * pins the record's byte layout.
 */
#include "platform/time/pure/time_of_day.hpp"

#include <gtest/gtest.h>

namespace {

constexpr long long second = 1'000'000'000LL;
constexpr long long hundredth = second / 100;

struct Case {
    long long nanoseconds;
    int hour, minute, sec, hund;
};

class TimeOfDay : public testing::TestWithParam<Case> {};

TEST_P(TimeOfDay, SplitsAndTruncatesToHundredths)
{
    const Case& c = GetParam();
    const struct platform::time t = platform::time_of_day(c.nanoseconds);
    EXPECT_EQ(t.ti_hour, c.hour);
    EXPECT_EQ(t.ti_min, c.minute);
    EXPECT_EQ(t.ti_sec, c.sec);
    EXPECT_EQ(t.ti_hund, c.hund);
}

// The last nanosecond of a hundredth still belongs to it: 9,999,999 ns past .78 stays 78. Negative
// counts wrap back into the day before, so one hundredth below zero is 23:59:59.99.
INSTANTIATE_TEST_SUITE_P(
    Instants, TimeOfDay,
    testing::Values(Case{0, 0, 0, 0, 0}, Case{hundredth - 1, 0, 0, 0, 0}, Case{hundredth, 0, 0, 0, 1},
                    Case{(12 * 3600 + 34 * 60 + 56) * second + 78 * hundredth + 9'999'999, 12, 34, 56, 78},
                    Case{86400 * second - 1, 23, 59, 59, 99},
                    // Past midnight the monotonic advance wraps into the next day.
                    Case{86400 * second + 15 * hundredth, 0, 0, 0, 15},
                    Case{3 * 86400 * second + 3600 * second, 1, 0, 0, 0}, Case{-hundredth, 23, 59, 59, 99}));

TEST(MiddleOfHundredth, IsReachedFromAnyPointOfAHundredth)
{
    struct PointCase {
        long long at;
        long long expected;
    };
    const long long half = hundredth / 2;
    // The wait is less than one hundredth and is zero only at a middle. One nanosecond past it,
    // the wait runs to the next middle, 9,999,999 ns on.
    for (const PointCase c :
         {PointCase{0, half}, PointCase{1, half - 1}, PointCase{half, 0}, PointCase{half + 1, hundredth - 1},
          PointCase{hundredth - 1, half + 1}, PointCase{hundredth, half},
          PointCase{86399 * second + 99 * hundredth + half, 0}, PointCase{-1, half + 1}}) {
        EXPECT_EQ(platform::nanoseconds_to_middle_of_hundredth(c.at), c.expected) << "at " << c.at;
    }
}

TEST(MiddleOfHundredth, AReadingThereIsTruncatedByHalfAHundredth)
{
    // The step doesn't divide a hundredth evenly, so the starts fall at differing points of three
    // successive hundredths.
    for (long long at = 12 * 3600 * second; at < 12 * 3600 * second + 3 * hundredth; at += 997'001) {
        const long long middle = at + platform::nanoseconds_to_middle_of_hundredth(at);
        const struct platform::time t = platform::time_of_day(middle);
        // Hour and minute can be left to the constant 12 hours, as the loop stays within the first
        // second after 12:00:00.
        const long long truncated = (12 * 3600LL + t.ti_sec) * second + t.ti_hund * hundredth;
        EXPECT_EQ(middle - truncated, hundredth / 2) << "from " << at;
        EXPECT_LT(middle - at, hundredth) << "from " << at;
    }
}

TEST(TimeRecord, FieldsAreFourBytesInTheirOrder)
{
    static_assert(sizeof(struct platform::time) == 4);
    struct platform::time t {};
    // Reading an object through unsigned char is allowed by the aliasing rules, so the bytes show
    // the real field order.
    auto* bytes = reinterpret_cast<unsigned char*>(&t);
    t.ti_min = 1;
    t.ti_hour = 2;
    t.ti_hund = 3;
    t.ti_sec = 4;
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(bytes[3], 4);
}

}  // namespace
