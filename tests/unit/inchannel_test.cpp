// inchannel_test.cpp - the SMTP input channel: a child that reads some of
// the input leaves the rest to its parent, which goes on exactly where the
// child stopped, whether the child read only what the parent had read ahead
// or refilled the read-ahead itself; a read time-out gives up the line
// without leaving the stream in error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "inchild.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

namespace {

// Channel - a pipe whose read end is the input channel; the whole input is
// written at once, as a client that sends ahead does
struct Channel {
    FILE *in = nullptr;
    int writefd = -1;

    explicit Channel(const std::string &input, bool close = true) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        in = openinchannel(fds[0]);
        EXPECT_NE(in, nullptr);
        writefd = fds[1];
        // A writer of its own, so that input larger than the pipe holds
        // does not block the test.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            size_t off = 0;
            while (off < input.size()) {
                ssize_t n = write(writefd, input.data() + off, input.size() - off);
                if (n <= 0)
                    _exit(1);
                off += static_cast<size_t>(n);
            }
            if (!close)
                pause();
            _exit(0);
        }
        writer = pid;
        if (close) {
            ::close(writefd);
            writefd = -1;
        }
    }
    ~Channel() {
        fclose(in);
        if (writefd >= 0)
            ::close(writefd);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    std::string line() {
        char buf[MAXLINE];
        return sfgets(buf, sizeof buf, in, 0, "test") == nullptr ? "<EOF>" : buf;
    }
    pid_t writer = -1;
};

TEST(InChannelTest, ChildAndParentReadEachLineOnce) {
    struct Case {
        const char *what;
        int lines;            // input lines
        size_t linelen;       // bytes of each, newline included
        int parentfirst;      // lines the parent reads before the fork
        int childreads;       // lines the child reads
    };
    const Case cases[] = {
        {"inside the parent's read-ahead", 8, 6, 1, 3},
        {"child refills the read-ahead", 600, 1000, 2, 300},
        {"child reads to the end", 5, 10, 1, 4},
        {"child reads nothing", 4, 10, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string input;
        std::vector<std::string> lines;
        for (int i = 0; i < c.lines; i++) {
            std::string l = std::to_string(i);
            l.resize(c.linelen - 1, 'x');
            l += '\n';
            lines.push_back(l);
            input += l;
        }
        Channel ch(input);
        int next = 0;
        for (; next < c.parentfirst; next++)
            EXPECT_EQ(ch.line(), lines[next]);
        int status = runinchild([&] {
            for (int i = 0; i < c.childreads; i++)
                if (ch.line() != lines[c.parentfirst + i])
                    return 1;
            return 0;
        });
        EXPECT_EQ(status, 0);
        next += c.childreads;
        for (; next < c.lines; next++)
            ASSERT_EQ(ch.line(), lines[next]) << "line " << next;
        EXPECT_EQ(ch.line(), "<EOF>");
    }
}

TEST(InChannelTest, TimeOutGivesUpTheLine) {
    Channel ch("", false);  // the writer keeps the pipe open and sends nothing
    char buf[MAXLINE];
    const int errors = Errors;
    EXPECT_EQ(sfgets(buf, sizeof buf, ch.in, 1, "test"), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Errors, errors + 1);  // "451 timeout waiting for input during test"
    EXPECT_FALSE(ferror(ch.in));
    EXPECT_FALSE(feof(ch.in));
}

TEST(InChannelTest, NulBytesAreDropped) {
    Channel ch(std::string("MA\0IL\0\n.\n", 9));
    char buf[MAXLINE];
    ASSERT_NE(sfgetstext(buf, sizeof buf, ch.in, 0, "test"), nullptr);
    EXPECT_STREQ(buf, "MAIL\n");
    ASSERT_NE(sfgetstext(buf, sizeof buf, ch.in, 0, "test"), nullptr);
    EXPECT_STREQ(buf, ".\n");
}

}  // namespace
