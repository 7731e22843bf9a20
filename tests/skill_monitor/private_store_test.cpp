/*
 * These tests drive the private store's path guards against real files, directories, links and
 * FIFOs made in a fresh TempDir. Each one calls a store function, compares the error text with the
 * text:: constants, and checks that a refused path was left exactly as it was found. The write
 * tests watch the directory listing and inotify creation events to pin down how write_private
 * names its temporaries and removes them. Failed writes under a file-size limit, racing key
 * creation and the operation lock run in forked children, whose exit codes carry the verdict back
 * to the test process.
 */
#include "skill_monitor/private_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/uuid.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace text = skill_monitor::text;
using skill_monitor_test::in_child;
using skill_monitor_test::mode_of;
using skill_monitor_test::slurp;
using skill_monitor_test::spit;
using skill_monitor_test::TempDir;

using skill_monitor_test::message;

// Returns the names of the entries directly inside dir, sorted, so a test can compare a whole
// listing with a vector whatever order the directory iteration yields; it does not recurse.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MonitorBase, CreatesThePrivateRootAndMissingParents) {
  TempDir tmp;
  sm::FakeAppHandle app(tmp / "a/b/data");
  // The data folder a/b/data does not exist yet, so base must create it and every missing parent
  // before making skill-monitor beneath it.
  auto root = sm::base(app);
  ASSERT_TRUE(root) << message(root);
  EXPECT_EQ(*root, tmp / "a/b/data/skill-monitor");
  EXPECT_EQ(mode_of(*root), 0700);
  // The intermediate parent made along the way is also 0700, not whatever the umask would give.
  EXPECT_EQ(mode_of(tmp / "a/b"), 0700);
  EXPECT_TRUE(sm::base(app));  // the second call finds it private
}

// Each block sets up one bad state at the root path, checks the error, checks that nothing was
// repaired, and then removes what it made so the next block starts clean.
TEST(MonitorBase, RefusesWithoutRepairing) {
  TempDir tmp;
  fs::create_directory(tmp / "data");
  const fs::path root = tmp / "data/skill-monitor";

  {  // open to group and others
    sm::FakeAppHandle app(tmp / "data");
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    EXPECT_EQ(message(sm::base(app)), text::NOT_PRIVATE);
    // The mode is still 0755 afterwards: base reports the problem and does not tighten the mode.
    EXPECT_EQ(mode_of(root), 0755);
    fs::remove(root);
  }
  {  // a link to a private directory
    sm::FakeAppHandle app(tmp / "data");
    fs::create_directory(tmp / "elsewhere");
    ::chmod((tmp / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(tmp / "elsewhere", root);
    // The link is refused with SYMLINK text even though the directory it points to is private.
    EXPECT_EQ(message(sm::base(app)), text::SYMLINK);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root)));
    fs::remove(root);
  }
  {  // a regular file in its place
    sm::FakeAppHandle app(tmp / "data");
    spit(root, "x");
    // A non-directory in place of the root gets the same SYMLINK text as a link.
    EXPECT_EQ(message(sm::base(app)), text::SYMLINK);
    fs::remove(root);
  }
  {  // a link that points nowhere: the directory cannot be made in its place
    sm::FakeAppHandle app(tmp / "data");
    fs::create_directory_symlink(tmp / "pointee", root);
    // Creating a directory in place of a dangling link fails, so the error is GENERIC rather than
    // SYMLINK. The pointee must not have been created by following the link.
    EXPECT_EQ(message(sm::base(app)), text::GENERIC);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "pointee")));
    fs::remove(root);
  }
  {  // the data folder cannot be made: a file stands where a parent should be
    spit(tmp / "file", "x");
    // A regular file at tmp/file makes it impossible to create file/data, which gives GENERIC.
    sm::FakeAppHandle app(tmp / "file/data");
    EXPECT_EQ(message(sm::base(app)), text::GENERIC);
  }
  {  // no data folder at all
    sm::FakeAppHandle app(tmp / "data");
    // data_dir_fails makes the fake app report that it has no data directory at all.
    app.data_dir_fails = true;
    EXPECT_EQ(message(sm::base(app)), text::GENERIC);
  }
}

TEST(MonitorDirectory, CanonicalRealDirectoriesOnly) {
  TempDir tmp;
  fs::create_directories(tmp / "real/inner");
  fs::create_directory_symlink(tmp / "real", tmp / "via");
  spit(tmp / "file", "x");
  ::mkfifo((tmp / "fifo").c_str(), 0600);
  fs::create_directory_symlink(tmp / "missing", tmp / "dangling");

  // Links and .. in the ancestors are resolved and accepted. The result equals the canonical path
  // of the real directory; only a final component that is itself a link is refused.
  auto canonical = sm::directory(tmp / "via/inner/../inner");
  ASSERT_TRUE(canonical) << message(canonical);
  EXPECT_EQ(*canonical, fs::canonical(tmp / "real/inner"));

  // Each refused path is paired with its expected text. Non-directories and dangling links share
  // SYMLINK, the filesystem root (also reached as /..) has its own text, and a missing path or one
  // with an embedded NUL byte is GENERIC.
  const struct {
    fs::path path;
    std::string_view expected;
  } refused[] = {
      {tmp / "via", text::SYMLINK},
      {tmp / "file", text::SYMLINK},
      {tmp / "fifo", text::SYMLINK},
      {tmp / "dangling", text::SYMLINK},
      {"/", text::FILESYSTEM_ROOT},
      {"/..", text::FILESYSTEM_ROOT},
      {tmp / "missing", text::GENERIC},
      {fs::path(std::string((tmp / "real").string() + std::string("\0/x", 3))), text::GENERIC},
  };
  for (const auto& c : refused) EXPECT_EQ(message(sm::directory(c.path)), c.expected) << c.path;
}

TEST(MonitorRegular, OnlyARegularFileItself) {
  TempDir tmp;
  spit(tmp / "file", "x");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  fs::create_directory(tmp / "dir");
  ::mkfifo((tmp / "fifo").c_str(), 0600);

  // Unlike directory, regular reports UNSAFE_PATH for links, dangling links, directories and FIFOs
  // alike, while a path that does not exist is GENERIC.
  EXPECT_TRUE(sm::regular(tmp / "file"));
  const struct {
    const char* name;
    std::string_view expected;
  } refused[] = {
      {"link", text::UNSAFE_PATH}, {"dangling", text::UNSAFE_PATH}, {"dir", text::UNSAFE_PATH},
      {"fifo", text::UNSAFE_PATH}, {"missing", text::GENERIC},
  };
  for (const auto& c : refused) EXPECT_EQ(message(sm::regular(tmp / c.name)), c.expected) << c.name;
  // /dev/null is a character device, so it is refused although it exists and can be read.
  EXPECT_EQ(message(sm::regular("/dev/null")), text::UNSAFE_PATH);
}

TEST(MonitorWritePrivate, ReplacesWholeWithMode0600AndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "projects.json";
  ASSERT_TRUE(sm::write_private(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600);

  // The target is rewritten at 0644. A 0600 result after the next write then shows that the file
  // was replaced by a new one rather than opened and overwritten.
  spit(target, "old", 0644);
  // The explicit length of 12 keeps the embedded NUL, so the check shows the content is written
  // byte for byte and not cut at the first zero.
  ASSERT_TRUE(sm::write_private(target, std::string("second\0bytes", 12)));
  EXPECT_EQ(slurp(target), std::string("second\0bytes", 12));
  EXPECT_EQ(mode_of(target), 0600);  // a new file, not the old one rewritten
  // Empty content is a valid write and produces an empty file.
  ASSERT_TRUE(sm::write_private(target, ""));
  EXPECT_EQ(slurp(target), "");
  // Only the target remains, so no temporary from the three writes is left beside it.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"projects.json"});
}

TEST(MonitorWritePrivate, RefusesDirectoriesAndLinksButReplacesADanglingLink) {
  TempDir tmp;
  spit(tmp / "real", "keep");
  fs::create_symlink(tmp / "real", tmp / "link");
  fs::create_directory(tmp / "dir");
  // A link to a regular file is refused, and afterwards the pointee keeps its content and the link
  // is still a link.
  EXPECT_EQ(message(sm::write_private(tmp / "link", "new")), text::UNSAFE_PATH);
  EXPECT_EQ(slurp(tmp / "real"), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp / "link")));
  EXPECT_EQ(message(sm::write_private(tmp / "dir", "new")), text::UNSAFE_PATH);
  // A missing parent directory gives GENERIC, not UNSAFE_PATH.
  EXPECT_EQ(message(sm::write_private(tmp / "no/such/dir/file", "new")), text::GENERIC);

  fs::create_symlink(tmp / "pointee", tmp / "dangling");
  // A dangling link is replaced by a regular file at the link's own path, and nothing is created
  // at the place it pointed to.
  ASSERT_TRUE(sm::write_private(tmp / "dangling", "new"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "dangling")));
  EXPECT_EQ(slurp(tmp / "dangling"), "new");
  EXPECT_FALSE(fs::exists(tmp / "pointee"));
}

// A write that fails after its temporary file exists: the file-size limit stops the write part-way, as a full
// disk does. Nothing of it stays beside the target, so a caller that retries leaves nothing behind either.
TEST(MonitorWritePrivate, FailedWriteLeavesNoTemporaryBesideUnchangedTarget) {
  // The targets cover names with one extension, two dots, no extension and a leading dot, which
  // are the ways a temporary name can be derived from its target.
  for (const char* target : {"projects.json", "settings.local.json", "identity.key", "plain", ".hidden"}) {
    TempDir tmp;
    spit(tmp / target, "old content that is kept");
    // The limit is set inside a child process so the test process keeps its own limits. SIGXFSZ is
    // ignored so that an oversized write returns an error instead of killing the child.
    const int rc = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // A 4-byte limit lets the temporary be created but stops the 29-byte content part-way
      // through the write.
      struct rlimit limit{4, 4};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // Three attempts check that each repeated failure reports GENERIC and that failures do not
      // pile up temporaries.
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = sm::write_private(tmp / target, "new content that does not fit");
        // Exit code 1 marks either an unexpected success or a different error text.
        if (r || r.error().message != text::GENERIC) return 1;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << target;
    EXPECT_EQ(slurp(tmp / target), "old content that is kept");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{target});
  }
}

// The names write_private gives its temporaries, caught as it creates them, are what the clean-ups of every
// module recognise for their target; names that only look like one are nobody's temporary.
TEST(MonitorWritePrivate, ItsTemporaryNamesAreTheOnesRecognised) {
  // Each target is paired with the stem its temporary should carry. Only the last extension is
  // dropped (settings.local.json gives settings.local), and a name with no extension or only a
  // leading dot keeps its whole name.
  const struct {
    const char* target;
    const char* stem;
  } targets[] = {{"projects.json", "projects"}, {"settings.local.json", "settings.local"},
                 {"identity.key", "identity"},  {"plain", "plain"},
                 {".hidden", ".hidden"},        {"skill-package-transaction.json", "skill-package-transaction"}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.target);
    TempDir tmp;
    // The watch records every name created in the directory during the write. It is non-blocking
    // so the later read returns at once with whatever events were queued.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(sm::write_private(tmp / t.target, "x"));
    std::vector<std::string> created;
    alignas(struct inotify_event) char buffer[4096];
    // A single read drains the queued events. The buffer is aligned so each inotify_event can be
    // read in place.
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    // Events vary in length: each header is followed by len bytes of NUL-padded name, so the
    // offset advances by both.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      created.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    // Exactly one name is created, and it is the temporary, so only one temporary is made and the
    // target itself never shows up as a created name.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(sm::private_temporary_of(created[0], t.target)) << created[0];
    EXPECT_EQ(sm::private_temporary_stem(created[0]), std::optional<std::string_view>(t.stem)) << created[0];
    // A temporary is recognised only for its own target.
    EXPECT_FALSE(sm::private_temporary_of(created[0], "other.json")) << created[0];
  }

  // The accepted form is the stem, a dot, a lowercase hyphenated version-4 UUID with the standard
  // variant, and then .tmp.
  const std::string u = "3f2b8c1e-5d4a-4b6c-9e8f-0a1b2c3d4e5f";
  ASSERT_TRUE(sm::private_temporary_of("identity." + u + ".tmp", "identity.key"));
  // Each of these names differs from the accepted form in one way, and each must be rejected for
  // identity.key.
  const std::string nears[] = {
           "identity.3F2B8C1E-5D4A-4B6C-9E8F-0A1B2C3D4E5F.tmp",    // not how the writer spells a UUID
           "identity.{3f2b8c1e-5d4a-4b6c-9e8f-0a1b2c3d4e5f}.tmp",  // nor this
           "identity.3f2b8c1e5d4a4b6c9e8f0a1b2c3d4e5f.tmp",        // nor this
           "identity.3f2b8c1e-5d4a-1b6c-9e8f-0a1b2c3d4e5f.tmp",    // not version 4
           "identity.3f2b8c1e-5d4a-4b6c-7e8f-0a1b2c3d4e5f.tmp",    // not the standard variant
           "identity." + u + ".TMP",
           "identity." + u + ".tmp~",
           "identity-" + u + ".tmp",
           "identity.key." + u + ".tmp",  // the target's extension kept
           "identity." + u + "x.tmp",
           "identity." + u,
           "." + u + ".tmp",
           "identity.tmp",
  };
  for (const std::string& near : nears) {
    EXPECT_FALSE(sm::private_temporary_of(near, "identity.key")) << near;
  }
  // An empty stem, or a UUID that is not version 4, yields no stem either.
  EXPECT_EQ(sm::private_temporary_stem("." + u + ".tmp"), std::nullopt);
  EXPECT_EQ(sm::private_temporary_stem("identity.3f2b8c1e-5d4a-1b6c-9e8f-0a1b2c3d4e5f.tmp"), std::nullopt);
}

TEST(MonitorJournal, AcceptsEveryUuidFormAsGivenAndRefusesOtherText) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // journal accepts every one of these UUID spellings and uses the id text unchanged as the
  // directory name, each made with mode 0700.
  for (std::string_view id : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                              "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "6ba7b8109dad11d180b400c04fd430c8",
                              "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto dir = sm::journal(root, id);
    ASSERT_TRUE(dir) << message(dir);
    EXPECT_EQ(*dir, root / std::string(id));
    EXPECT_EQ(mode_of(*dir), 0700);
  }
  const auto before = names_in(root);
  // Empty text, .., plain words and a traversal prefix are all refused before anything is created,
  // as the unchanged listing shows.
  for (std::string_view id : {"", "..", "not-a-uuid", "../6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(message(sm::journal(root, id)), text::INVALID_PROJECT_ID) << id;
  }
  EXPECT_EQ(names_in(root), before);

  // An existing directory that its group may read is reported NOT_PRIVATE, and its mode is left at
  // 0750.
  const std::string open_id = "00000000-0000-4000-8000-000000000000";
  fs::create_directory(root / open_id);
  ::chmod((root / open_id).c_str(), 0750);
  EXPECT_EQ(message(sm::journal(root, open_id)), text::NOT_PRIVATE);
  EXPECT_EQ(mode_of(root / open_id), 0750);
}

TEST(MonitorIdentity, MadeOnceAndReturnedUnchanged) {
  TempDir tmp;
  auto first = sm::identity(tmp.path());
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ(mode_of(tmp / "identity.key"), 0600);
  const std::string stored = slurp(tmp / "identity.key");
  // The key is 32 raw bytes, and the returned value is exactly the stored bytes.
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(std::string(first->begin(), first->end()), stored);
  // A second call reads the same key back instead of making a new one, and it leaves no other file
  // behind.
  auto again = sm::identity(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"identity.key"});
}

TEST(MonitorIdentity, RefusesABadKeyAndLeavesItInPlace) {
  const std::string valid(32, 'k');
  // Each case puts one bad thing at identity.key. A wrong length is INVALID_KEY, any group or
  // other permission bit is UNSAFE_KEY_PERMISSIONS, and anything that is not itself a regular file
  // is UNSAFE_PATH.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string_view expected;
  } cases[] = {
      {"31 bytes", [](const fs::path& f) { spit(f, std::string(31, 'k')); }, text::INVALID_KEY},
      {"33 bytes", [](const fs::path& f) { spit(f, std::string(33, 'k')); }, text::INVALID_KEY},
      {"empty", [](const fs::path& f) { spit(f, ""); }, text::INVALID_KEY},
      {"mode 0640", [&](const fs::path& f) { spit(f, valid, 0640); }, text::UNSAFE_KEY_PERMISSIONS},
      {"mode 0604", [&](const fs::path& f) { spit(f, valid, 0604); }, text::UNSAFE_KEY_PERMISSIONS},
      {"link to a valid key",
       [&](const fs::path& f) {
         spit(f.parent_path() / "real.key", valid);
         fs::create_symlink(f.parent_path() / "real.key", f);
       },
       text::UNSAFE_PATH},
      {"dangling link", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "nowhere", f); },
       text::UNSAFE_PATH},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }, text::UNSAFE_PATH},
      {"fifo", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, text::UNSAFE_PATH},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path key = tmp / "identity.key";
    c.make(key);
    const auto before_names = names_in(tmp.path());
    // The state before the call is captured so the checks can show that the bad key, link or
    // directory was neither replaced nor rewritten. Contents are read only for regular files.
    const auto before_status = fs::symlink_status(key).type();
    const std::string before = fs::is_regular_file(fs::symlink_status(key)) ? slurp(key) : "";
    EXPECT_EQ(message(sm::identity(tmp.path())), c.expected) << c.what;
    EXPECT_EQ(names_in(tmp.path()), before_names) << c.what;
    EXPECT_EQ(fs::symlink_status(key).type(), before_status) << c.what;
    if (!before.empty()) {
      EXPECT_EQ(slurp(key), before) << c.what;
    }
    // The dangling link's target must not be created by following the link.
    EXPECT_FALSE(fs::exists(tmp / "nowhere")) << c.what;
  }
}

// The key's permissions are judged before it is read, so a key that only its group may read is reported
// as unsafe rather than as unreadable. Root reads any file, so the check runs as an ordinary user.
TEST(MonitorIdentity, PermissionsAreJudgedBeforeTheKeyIsRead) {
  TempDir tmp;
  const fs::path dir = tmp / "project";
  fs::create_directory(dir, tmp.path());
  ::chmod(dir.c_str(), 0700);
  const fs::path key = dir / "identity.key";
  // Mode 0040 lets only the group read the file, so even its owner could not open it.
  spit(key, std::string(32, 'k'), 0040);
  // The body runs as a non-root user who can reach tmp, because root would read the file whatever
  // its mode.
  const int rc = test_support::as_ordinary_user({tmp.path()}, [&] {
    auto r = sm::identity(dir);
    return !r && r.error().message == text::UNSAFE_KEY_PERMISSIONS ? 0 : 1;
  });
  if (rc == test_support::NO_ORDINARY_USER) GTEST_SKIP() << "no ordinary user to run the permission case as";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mode_of(key), 0040);
}

// Several processes start on a project without a key at the same moment; all must end up with one key.
TEST(MonitorIdentity, ProcessesRacingToCreateItAllGetTheWinnersKey) {
  // Ten rounds repeat the race so that an interleaving which breaks it is more likely to turn up.
  for (int round = 0; round < 10; ++round) {
    TempDir tmp;
    // Every child blocks on the read end of go until the parent closes both ends, so all six
    // children call identity at nearly the same moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    constexpr int N = 6;
    std::vector<pid_t> children;
    std::vector<fs::path> outputs;
    for (int i = 0; i < N; ++i) {
      // Each child writes its key to a file beside tmp rather than inside it, so the final listing
      // of tmp can show identity.key alone.
      outputs.push_back(tmp.path().parent_path() / (tmp.path().filename().string() + "-out" + std::to_string(i)));
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // returns at EOF, when the parent closes the pipe
        auto key = sm::identity(tmp.path());
        // _exit ends the child without running the exit handlers and gtest state it copied from
        // the parent.
        if (!key) ::_exit(1);
        spit(outputs.back(), std::string(key->begin(), key->end()));
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string stored = slurp(tmp / "identity.key");
    ASSERT_EQ(stored.size(), 32u);
    for (const auto& out : outputs) {
      // Every child got the same 32 bytes that ended up stored.
      EXPECT_EQ(slurp(out), stored);
      fs::remove(out);
    }
    // No temporary from a losing process is left behind.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"identity.key"});
  }
}

TEST(MonitorOperationLock, ExclusiveWithinAndAcrossProcesses) {
  TempDir tmp;
  {
    // The lock is held for as long as first is in scope.
    auto first = sm::project_operation_lock(tmp.path());
    ASSERT_TRUE(first) << message(first);
    EXPECT_EQ(mode_of(tmp / "operation.lock"), 0600);
    // A second attempt in the same process is refused at once with BUSY instead of waiting.
    EXPECT_EQ(message(sm::project_operation_lock(tmp.path())), text::BUSY);
    // A child process is refused in the same way while the parent holds the lock.
    EXPECT_EQ(in_child([&] {
                auto r = sm::project_operation_lock(tmp.path());
                return !r && r.error().message == text::BUSY ? 0 : 1;
              }),
              0);
  }
  // Once first has gone out of scope, the lock can be taken again.
  EXPECT_TRUE(sm::project_operation_lock(tmp.path()));

  // Held by another process: refused here at once, free again once that process closed it.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child takes the lock, reports through ready whether it got it, and holds it until the
  // parent writes to release.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = sm::project_operation_lock(tmp.path());
    (void)!::write(ready[1], lock ? "y" : "n", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(message(sm::project_operation_lock(tmp.path())), text::BUSY);
  (void)!::write(release[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  // After the child has exited, the lock can be taken here again.
  EXPECT_TRUE(sm::project_operation_lock(tmp.path()));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // The lock file has no content and is left empty after it has been locked.
  EXPECT_EQ(slurp(tmp / "operation.lock"), "");
}

TEST(MonitorOperationLock, RefusesALinkedOrOddLockFile) {
  TempDir tmp;
  spit(tmp / "target", "");
  fs::create_directory(tmp / "a");
  fs::create_symlink(tmp / "target", tmp / "a/operation.lock");
  // A link to a regular file is UNSAFE_PATH.
  EXPECT_EQ(message(sm::project_operation_lock(tmp / "a")), text::UNSAFE_PATH);
  fs::create_directory(tmp / "b");
  fs::create_symlink(tmp / "nowhere", tmp / "b/operation.lock");
  // A dangling link gives GENERIC, and its target is not created by following it.
  EXPECT_EQ(message(sm::project_operation_lock(tmp / "b")), text::GENERIC);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  fs::create_directories(tmp / "c/operation.lock");
  // A directory named operation.lock is UNSAFE_PATH.
  EXPECT_EQ(message(sm::project_operation_lock(tmp / "c")), text::UNSAFE_PATH);
}

TEST(MonitorClock, MillisecondsSinceTheEpochClamped) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // Times before the epoch clamp to 0; for example {-1, 999999999} is -1000 + 999 = -1 ms. MAX /
  // 1000 seconds is 9223372036854775000 ms, so 807 ms more reaches MAX exactly, and 808 would
  // overflow and is clamped to MAX.
  const struct {
    std::timespec ts;
    std::int64_t expected;
  } cases[] = {
      {{0, 0}, 0},
      {{1, 999'999'999}, 1999},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {{-1, 999'999'999}, 0},
      {{-1'000'000, 0}, 0},
      {{MAX / 1000, 807'000'000}, MAX},
      {{MAX / 1000, 808'000'000}, MAX},
      {{MAX / 1000 + 1, 0}, MAX},
      {{MAX, 0}, MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(sm::millis_since_epoch(c.ts), c.expected) << c.ts.tv_sec;
  // now reads the real clock. It must return more than 1.6e12 ms and must not go backwards between
  // two calls.
  const std::int64_t t = sm::now();
  EXPECT_GT(t, 1'600'000'000'000);
  EXPECT_LE(t, sm::now());
}

}  // namespace
