/*
 * Checks the adapter's input size cap: a hook or report payload of exactly MAX_PAYLOAD_BYTES is
 * accepted and one byte more is InputTooLarge, whether the padding sits after the JSON or inside
 * it as an extra string key. bounded_input is checked on files of several sizes, where it reads at
 * most one byte past the cap, on a pipe written piece by piece, and on a directory, whose read
 * error comes back as Io with the system error code. Input files are written under the fixture's
 * base directory and reopened read-only.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "claude_adapter/adapter.hpp"
#include "project_fixture.hpp"
#include "support/fd.hpp"

using claude_adapter::AdapterError;
using claude_adapter::bounded_input;
using claude_adapter::MAX_PAYLOAD_BYTES;
using Kind = AdapterError::Kind;

namespace {

class PayloadCap : public claude_adapter_test::ProjectTest {
 protected:
  // A valid payload grown to exactly `size` bytes, by white space or by an undeclared string value.
  std::string padded(const std::string& text, std::size_t size, bool inside) const {
    std::string filled = fill(text);
    // Leaves room for the inner padding key, so the count of 'p' characters below can never go
    // negative.
    EXPECT_LT(filled.size() + 16, size);
    if (!inside) return filled + std::string(size - filled.size(), ' ');
    const std::string head = R"({"pad":")";
    const std::string tail = "\",";
    // The +1 makes up for the dropped opening brace: with 100 filled bytes and a size of 200, this
    // gives 8 + 91 + 2 + 99 = 200 bytes.
    return head + std::string(size - filled.size() - head.size() - tail.size() + 1, 'p') + tail + filled.substr(1);
  }

  // The writer closes at the end of the block, and the caller owns the returned read-only
  // descriptor, which starts at offset 0.
  int file_with(const std::string& bytes) {
    const std::string path = base + "/input.bin";
    {
      support::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      EXPECT_TRUE(out);
      EXPECT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
};

const char* const HOOK = R"({"session_id":"s","cwd":"@ROOT@","hook_event_name":"SessionStart","source":"clear"})";
const char* const REPORT = R"({"session_id":"s","cwd":"@ROOT@","invocation_id":"t","report_id":"r","skill":"k",)"
                           R"("result":{"type":"stage","stage":"finished"}})";

TEST_F(PayloadCap, ExactlyTheCapIsReadAndOneByteMoreIsTooLarge) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "padded inside" : "padded after");
    const std::string hook_at_cap = padded(HOOK, MAX_PAYLOAD_BYTES, inside);
    ASSERT_EQ(hook_at_cap.size(), MAX_PAYLOAD_BYTES);
    auto observed = adapter->observe(hook_at_cap, 1);
    ASSERT_TRUE(observed.has_value());
    EXPECT_TRUE(observed->has_value());

    const std::string hook_over = padded(HOOK, MAX_PAYLOAD_BYTES + 1, inside);
    ASSERT_EQ(hook_over.size(), MAX_PAYLOAD_BYTES + 1);
    EXPECT_EQ(adapter->observe(hook_over, 1).error().kind, Kind::InputTooLarge);
  }
  // Reports take no undeclared key, so only white space can pad them.
  auto reported = adapter->report(padded(REPORT, MAX_PAYLOAD_BYTES, false), 1);
  EXPECT_TRUE(reported.has_value());
  EXPECT_EQ(adapter->report(padded(REPORT, MAX_PAYLOAD_BYTES + 1, false), 1).error().kind, Kind::InputTooLarge);
  // Three times the cap of bare braces is still InputTooLarge rather than a parse error, so the
  // size is checked before any parsing.
  EXPECT_EQ(adapter->report(std::string(3 * MAX_PAYLOAD_BYTES, '{'), 1).error().kind, Kind::InputTooLarge);
}

TEST_F(PayloadCap, BoundedInputStopsOneBytePastTheCap) {
  struct Case {
    std::size_t size;
    bool too_large;
  };
  const Case cases[] = {{0, false}, {1, false}, {MAX_PAYLOAD_BYTES, false}, {MAX_PAYLOAD_BYTES + 1, true},
                        {3 * MAX_PAYLOAD_BYTES, true}};
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    // A letter every 997 bytes makes a chunk read twice or out of place fail the comparison.
    for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
    support::UniqueFd fd(file_with(bytes));
    ASSERT_TRUE(fd);
    auto r = bounded_input(fd.get());
    if (c.too_large) {
      ASSERT_FALSE(r.has_value()) << c.size;
      EXPECT_EQ(r.error().kind, Kind::InputTooLarge);
      // The rest of the stream stays unread.
      EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(MAX_PAYLOAD_BYTES + 1));
    } else {
      ASSERT_TRUE(r.has_value()) << c.size;
      EXPECT_EQ(*r, bytes);
    }
  }
}

TEST_F(PayloadCap, BoundedInputReadsAPipeInPiecesAndReportsReadFailures) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  support::UniqueFd reader(p[0]);
  // A pipe holds far fewer than 200,000 bytes, so the writes run on their own thread while
  // bounded_input drains the reader.
  std::thread writer([w = p[1]] {
    const std::string piece(1000, 'z');
    for (int i = 0; i < 200; ++i) {
      if (::write(w, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    ::close(w);
  });
  auto r = bounded_input(reader.get());
  writer.join();
  ASSERT_TRUE(r.has_value());
  // This expects all 200,000 bytes to be accepted, so it only holds while MAX_PAYLOAD_BYTES is at
  // least that large.
  EXPECT_EQ(r->size(), 200'000u);

  support::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Reading from a directory descriptor fails with EISDIR, which must reach the caller unchanged
  // inside an Io error.
  auto failed = bounded_input(dir.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Io);
  EXPECT_EQ(failed.error().error, std::error_code(EISDIR, std::system_category()));
}

}  // namespace
