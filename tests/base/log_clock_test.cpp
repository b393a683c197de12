// The log line, its cut and literal "%", the timestamp modes and the server-time
// correction of the clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "base/base_time.h"
#include "base/log.h"

namespace {

// Regex for the default stamp "YYYY-MM-DD hh:mm:ss.mmm " with its trailing space; expected message
// bodies are appended to it. The 24 in kStampLength is 10 for the date, 1 for the space, 12 for
// "hh:mm:ss.mmm" and 1 for the trailing space.
const char* const kStamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ";
// length of "YYYY-MM-DD hh:mm:ss.mmm "
const size_t kStampLength = 24;

// Every test starts with threshold 0 so no level is filtered, an empty g_detailLog and no
// server-time correction. TearDown clears the correction again so a later test never sees a clock
// moved by SetServerMsTime.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_logLevel = 0;
        g_detailLog.clear();
        // Zero server time is the uncorrected state: GetCurTimeModes compares the stamp against
        // plain time(nullptr) right after this reset.
        g_serverMsTime = 0;
        g_localTimestamp = 0;
    }
    void TearDown() override {
        g_logLevel = 0;
        g_serverMsTime = 0;
        g_localTimestamp = 0;
    }
};

// Captures what fn writes to standard output.
template <typename Fn>
std::string Stdout(Fn fn) {
    // The capture runs only around fn; GetCapturedStdout ends it and returns everything fn
    // printed.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// The whole output must match stamp plus body, so a doubled or missing newline fails. g_detailLog
// must hold exactly the bytes that reached stdout.
TEST_F(LogTest, LineIsTimestampMessageAndOneNewline) {
    struct Case {
        const char* name;
        void (*write)();
        const char* body;  // expected message text, newline included
    };
    const Case cases[] = {
        {"newline added", [] { _OUTPUT(LOG_TRACE, "RegisterSignals"); }, "RegisterSignals\n"},
        {"own newline kept single", [] { _OUTPUT(LOG_TRACE, "RegisterSignals\n"); }, "RegisterSignals\n"},
        {"formatted", [] { _OUTPUT(LOG_TRACE, "%s_%d", "GetFinalNat", 3); }, "GetFinalNat_3\n"},
        {"empty message", [] { _OUTPUT(LOG_TRACE, "%s", ""); }, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // g_detailLog keeps accumulating lines across writes, so it is cleared for each case
        // before comparing it with that case's output alone.
        g_detailLog.clear();
        std::string out = Stdout(c.write);
        EXPECT_TRUE(std::regex_match(out, std::regex(std::string(kStamp) + c.body))) << out;
        EXPECT_EQ(out, g_detailLog);
    }
}

// Conversion specifiers that arrive as an argument must come out unchanged, which shows the
// finished line is not passed through printf-style formatting a second time.
TEST_F(LogTest, PercentInFinishedLineIsWrittenLiterally) {
    const char* url = "http://h/a%20b?x=%s%n%d";
    std::string out = Stdout([&] { _OUTPUT(LOG_TRACE, "get %s done", url); });
    // substr(kStampLength) drops the 24-character stamp, leaving the message and its newline.
    EXPECT_EQ(out.substr(kStampLength), "get http://h/a%20b?x=%s%n%d done\n");
    EXPECT_EQ(g_detailLog, out);
}

// At threshold 0 all three levels are written. At threshold 5 the LOG_NETERR message disappears
// from both stdout and g_detailLog while the LOG_RESULT one stays.
TEST_F(LogTest, LevelsAgainstThreshold) {
    std::string out = Stdout([] {
        _OUTPUT(LOG_TRACE, "zero");
        _OUTPUT(LOG_NETERR, "four");
        _OUTPUT(LOG_RESULT, "five");
    });
    EXPECT_NE(out.find("zero\n"), std::string::npos);
    EXPECT_NE(out.find("four\n"), std::string::npos);
    EXPECT_NE(out.find("five\n"), std::string::npos);
    EXPECT_EQ(out, g_detailLog);

    g_logLevel = 5;
    // Cleared so the final comparison covers only the second batch of writes.
    g_detailLog.clear();
    out = Stdout([] {
        _OUTPUT(LOG_NETERR, "four");
        _OUTPUT(LOG_RESULT, "five");
    });
    EXPECT_EQ(out.find("four"), std::string::npos);
    EXPECT_NE(out.find("five\n"), std::string::npos);
    EXPECT_EQ(out, g_detailLog);
}

TEST_F(LogTest, LongMessageIsCutToFitTheLineBuffer) {
    // the message room is the buffer less the timestamp, the newline and the zero
    const size_t room = LOG_LINE_SIZE - kStampLength - 2;
    struct Case {
        const char* name;
        size_t length;
        size_t kept;
    };
    // With LOG_LINE_SIZE 1024, for example, room would be 1024 - 24 - 2 = 998 and every case would
    // print 24 + 998 + 1 = 1023 bytes. Longer messages are cut to room instead of overrunning the
    // buffer.
    const Case cases[] = {
        {"fits exactly", room, room},
        {"one too many", room + 1, room},
        {"20000 characters", 20000, room},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_detailLog.clear();
        std::string message(c.length, 'm');
        std::string out = Stdout([&] { _OUTPUT(LOG_TRACE, "%s", message.c_str()); });
        // The printed line never exceeds LOG_LINE_SIZE - 1, leaving the byte for the terminating
        // zero.
        ASSERT_LE(out.size(), static_cast<size_t>(LOG_LINE_SIZE - 1));
        EXPECT_EQ(out.size(), kStampLength + c.kept + 1);
        EXPECT_EQ(out.back(), '\n');
        // The only newline is the last byte, so the cut happens before the newline is added and
        // never removes it.
        EXPECT_EQ(out.find('\n'), out.size() - 1);
        EXPECT_EQ(out, g_detailLog);
    }
}

// TZ is forced to UTC so that GetCurTime's local-time formatting lines up with the gmtime_r
// expectations below.
TEST_F(LogTest, GetCurTimeModes) {
    setenv("TZ", "UTC", 1);
    tzset();
    char buffer[100];

    // The buffer is filled with 'x' first, so regex_match on it as a C string also proves
    // GetCurTime wrote a terminating zero right after the stamp.
    memset(buffer, 'x', sizeof(buffer));
    GetCurTime(buffer, 0);
    EXPECT_TRUE(std::regex_match(buffer, std::regex(kStamp))) << buffer;

    memset(buffer, 'x', sizeof(buffer));
    // The clock may tick during the call, so mode 1's output must equal the second read either
    // before or after it.
    time_t before = time(nullptr);
    GetCurTime(buffer, 1);
    time_t after = time(nullptr);
    EXPECT_TRUE(std::regex_match(buffer, std::regex("\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}"))) << buffer;
    char first[100];
    char last[100];
    struct tm cal;
    strftime(first, sizeof(first), "%Y-%m-%d-%H-%M-%S", gmtime_r(&before, &cal));
    strftime(last, sizeof(last), "%Y-%m-%d-%H-%M-%S", gmtime_r(&after, &cal));
    EXPECT_TRUE(strcmp(buffer, first) == 0 || strcmp(buffer, last) == 0) << buffer;

    // Unknown modes leave the buffer completely untouched. Not even a terminating zero is written.
    for (uint8_t mode : {2, 255}) {
        memset(buffer, 'x', sizeof(buffer));
        GetCurTime(buffer, mode);
        // All 100 bytes are compared, including any past a zero.
        EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), 'x'));
    }
}

// The value is one below the one accepted in ServerTimeAtThresholdSetsCorrectionAndLogs. It is
// dropped silently, with no line and no correction.
TEST_F(LogTest, ServerTimeBelowThresholdIsIgnored) {
    std::string out = Stdout([] { SetServerMsTime(1612178903); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_serverMsTime, 0);
    EXPECT_EQ(g_localTimestamp, 0);
}

// Milliseconds or overflowing values are no server time: ignored with a line,
// and no multiplication may overflow on the way (UBSan watches this).
TEST_F(LogTest, ServerTimeBeyondSecondsIsIgnoredWithALine) {
    // 4294967295, the largest 32-bit unsigned value, is the last value accepted. Anything above it
    // is refused. INT64_MIN is refused as being below MIN_SERVER_TIME rather than too large.
    const struct {
        int64_t value;
        bool applied;
    } rows[] = {
        {4294967295LL, true},         {4294967296LL, false}, {1612178904000LL, false},
        {99999999999999999LL, false}, {INT64_MAX, false},    {INT64_MIN, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        // An applied row leaves a correction behind, so each row starts from the uncorrected
        // state.
        g_serverMsTime = 0;
        g_localTimestamp = 0;
        std::string out = Stdout([&row] { SetServerMsTime(row.value); });
        if (row.applied) {
            // Accepted seconds are stored as milliseconds, value * 1000.
            EXPECT_EQ(g_serverMsTime, row.value * 1000);
            EXPECT_NE(out.find("Init server time = "), std::string::npos) << out;
        } else {
            EXPECT_EQ(g_serverMsTime, 0);
            // Values under MIN_SERVER_TIME are dropped without output. Refused large values print
            // exactly the "not in seconds" line with the value in decimal.
            bool below = row.value < MIN_SERVER_TIME;
            std::string line = "Ignore server time = " + std::to_string(row.value) + ", not in seconds\n";
            EXPECT_EQ(out.empty(), below) << out;
            EXPECT_EQ(out.find(line) != std::string::npos, !below) << out;
        }
    }
    // Leaves no correction from the first row for TearDown or later tests.
    g_serverMsTime = 0;
    g_localTimestamp = 0;
}

TEST_F(LogTest, ServerTimeAtThresholdSetsCorrectionAndLogs) {
    // g_localTimestamp records the tick count at the moment of setting, so it must lie between the
    // ticks read before and after the call.
    int64_t before = GetTickCount();
    std::string out = Stdout([] { SetServerMsTime(1612178904); });
    EXPECT_EQ(g_serverMsTime, 1612178904000LL);
    EXPECT_GE(g_localTimestamp, before);
    EXPECT_LE(g_localTimestamp, GetTickCount());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(std::string(kStamp) + "Init server time = (\\d+)\n")))
        << out;
    // The logged number is the corrected current second: the value just set, or one more if a
    // second passed before the line was written.
    long long logged = std::stoll(m[1]);
    EXPECT_GE(logged, 1612178904LL);
    EXPECT_LE(logged, 1612178905LL);
    // the line's own timestamp already shows the corrected second
    EXPECT_EQ(out.substr(0, 10), "2021-02-01");
}

// Sets the server clock one hour ahead. GetUnixTime(false) must then run 3600 s ahead of
// time(nullptr), give or take a second of ticking.
TEST_F(LogTest, CorrectedClockRunsAheadByTheServerOffset) {
    setenv("TZ", "UTC", 1);
    tzset();
    // Wrapped in Stdout only to swallow the "Init server time" line.
    Stdout([] { SetServerMsTime(static_cast<int64_t>(time(nullptr)) + 3600); });
    int64_t local = time(nullptr);
    int64_t corrected = GetUnixTime(false);
    EXPECT_GE(corrected - local, 3599);
    EXPECT_LE(corrected - local, 3601);

    int64_t a = time(nullptr);
    // GetUnixTime(true) ignores the correction and stays within the two plain time() reads.
    int64_t plain = GetUnixTime(true);
    int64_t b = time(nullptr);
    EXPECT_GE(plain, a);
    EXPECT_LE(plain, b);

    // log timestamps follow the corrected clock
    char stamp[100];
    // Mode 1 also follows the corrected clock. Only "YYYY-MM-DD-HH", 13 characters, is compared,
    // so minutes and seconds may tick.
    GetCurTime(stamp, 1);
    time_t ahead = static_cast<time_t>(time(nullptr) + 3600);
    struct tm cal;
    char expected[100];
    strftime(expected, sizeof(expected), "%Y-%m-%d-%H", gmtime_r(&ahead, &cal));
    EXPECT_EQ(std::string(stamp).substr(0, 13), expected);
}

}  // namespace
