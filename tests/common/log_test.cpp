/*
 * Checks when a descriptor counts as the journal's stream and how log lines get their priority
 * prefix. The first test compares real files, made by scratchFile, with well-formed and malformed
 * "DEV:INODE" texts; the second needs no file.
 */
#include "common/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.hpp"

namespace wexa {
namespace {

// A file of its own and its "DEV:INODE", as the service manager writes JOURNAL_STREAM.
struct scratchFile {
    scratchFile() {
        // mkstemp writes the final name over the X's, so this must be a writable array, and path
        // is copied from it only afterwards.
        char name[] = "/tmp/wexa-log-test-XXXXXX";
        fd = UniqueFd{::mkstemp(name)};
        path = name;
        struct stat st {};
        EXPECT_EQ(::fstat(fd.Get(), &st), 0);
        dev = st.st_dev;
        ino = st.st_ino;
    }
    ~scratchFile() { ::unlink(path.c_str()); }
    // A copy's destructor would remove the file while the original still uses it.
    scratchFile(const scratchFile&) = delete;
    scratchFile& operator=(const scratchFile&) = delete;

    UniqueFd fd;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

TEST(JournalStream, OnlyTheStreamItNamesIsTheJournal) {
    const scratchFile stream;
    const scratchFile other;
    struct Case {
        const char* name;
        std::string value;
        bool journal;
    };
    // Both numbers have to match, as an inode is unique only within its device. The text must be
    // exactly two numbers and a colon: no blank, sign or further field.
    const Case cases[] = {
        {"its device and inode", fmt::format("{}:{}", stream.dev, stream.ino), true},
        {"another file's", fmt::format("{}:{}", other.dev, other.ino), false},
        {"its inode on another device", fmt::format("{}:{}", stream.dev + 1, stream.ino), false},
        {"empty", "", false},
        {"no inode", fmt::format("{}", stream.dev), false},
        {"an empty inode", fmt::format("{}:", stream.dev), false},
        {"a third field", fmt::format("{}:{}:0", stream.dev, stream.ino), false},
        {"a blank before it", fmt::format(" {}:{}", stream.dev, stream.ino), false},
        {"a sign", fmt::format("+{}:{}", stream.dev, stream.ino), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsJournalStream(stream.fd.Get(), c.value), c.journal);
    }
    // A descriptor that is not open is never the journal.
    EXPECT_FALSE(IsJournalStream(-1, fmt::format("{}:{}", stream.dev, stream.ino)));
}

TEST(JournalStream, EveryLineGetsThePriority) {
    struct Case {
        std::string lines;
        int priority;
        std::string written;
    };
    // The prefix goes at each line start, also after an inner newline but not after the last one:
    // "one\ntwo\n" gets two, not three. A missing newline is not added.
    const Case cases[] = {
        {"2026/12/17 10:00:00 [error] a\n", logPriorityError, "<3>2026/12/17 10:00:00 [error] a\n"},
        {"2026/12/17 10:00:00 one\ntwo\n", logPriorityInfo, "<6>2026/12/17 10:00:00 one\n<6>two\n"},
        {"no newline", logPriorityInfo, "<6>no newline"},
        {"\n", logPriorityInfo, "<6>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(WithLogPriority(c.lines, c.priority), c.written);
    }
}

}  // namespace
}  // namespace wexa
