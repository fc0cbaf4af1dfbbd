// Launch at login against a temporary HOME: the entry's exact bytes, missing
// folders, enabling twice, disabling without an entry, and the
// quoting of the launch target. The commands run through the handler.
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/platform/autostart.hpp"
#include "lib/command_bodies.hpp"
#include "lib/handler/command_handler.hpp"
#include "lib/handler/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velk_lib {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the launch-at-login commands against real files. The fixture points HOME at a temporary
// folder, a test registers a manager for a chosen launch target, and commands then go through a
// handler whose outcomes are compared with what lies on disk. The manager has to be registered
// before the first command, and a test that changes HOME again does so before the step that should
// see the change. Two plain tests at the end check the quoting and the lookup of the launch target
// without the fixture.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Autostart : public ::testing::Test {
protected:
  Autostart() {
    const char* old = std::getenv("HOME");
    // The text behind getenv may change with the setenv below, so it is copied first. An unset
    // HOME is kept as nullopt, apart from an empty one, and the destructor then unsets it again.
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    app->runtime = std::make_shared<Runtime>(1, 1);
  }
  ~Autostart() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // Each call builds a new handler over the same app, so state passes from one call to the next
  // only through app and the files. The handler answers through a callback; the promise turns that
  // into a return value, and get() blocks until it arrives.
  Outcome call(std::string name, json args = json::object()) {
    CommandHandler handler(app, default_bodies());
    std::promise<Outcome> p;
    EXPECT_TRUE(
        handler.handle(CommandRequest{std::move(name), args}, [&](Outcome o) { p.set_value(std::move(o)); }));
    return p.get_future().get();
  }

  void register_manager(const fs::path& target) {
    app->state.manage(std::make_shared<AutostartManager>("Velk", target));
  }

  // The file name repeats the "Velk" that register_manager gives the manager, so the two must
  // change together.
  fs::path entry() const { return home.path() / ".config/autostart/Velk.desktop"; }

  velk_test::TempDir home;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();

private:
  std::optional<std::string> old_home_;
};

TEST_F(Autostart, EnableWritesTheExactEntryAndCreatesTheFolder) {
  // Only .config is made here, so enabling also has to create the autostart level below it.
  fs::create_directory(home.path() / ".config");
  register_manager("/opt/velk/velk");
  EXPECT_EQ(call("autostart_is_enabled"), Outcome(false));
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(true));
  // Compared byte for byte: Exec keeps a blank after the target, and no newline follows the last
  // line.
  EXPECT_EQ(read_text(entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velk\n"
            "Comment=Velkstartup script\nExec=/opt/velk/velk \nStartupNotify=false\nTerminal=false");
  EXPECT_EQ(call("autostart_is_enabled"), Outcome(true));
  struct stat st {};
  ASSERT_EQ(::stat(entry().parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Autostart, EnableTwiceRewritesTheSameFile) {
  fs::create_directories(home.path() / ".config/autostart");
  register_manager("/usr/bin/velk");
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(true));
  const std::string first = read_text(entry());
  // A longer stale file is emptied before writing.
  { std::ofstream(entry(), std::ios::app) << std::string(500, 'x'); }
  // Without truncation the 500 appended bytes would outlast the rewrite as a tail and fail the
  // comparison with first.
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(true));
  EXPECT_EQ(read_text(entry()), first);
}

TEST_F(Autostart, DisableRemovesTheEntryAndNeedsNone) {
  fs::create_directory(home.path() / ".config");
  register_manager("/usr/bin/velk");
  // Not even the autostart folder exists yet. The outcome is the resulting state, so false is a
  // success here, not a failure to remove.
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), Outcome(false));
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(true));
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), Outcome(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(fs::exists(entry().parent_path())) << "the folder stays";
}

// Drops the file type and keeps the permission bits, so results compare directly with octal modes.
// A path that stat cannot read gives 0, which fails such a comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A new account's home has no ~/.config (Debian's skeleton makes none): the
// missing levels are made private, one that exists keeps its mode.
TEST_F(Autostart, NewAccountWithoutConfigFolder) {
  register_manager("/usr/bin/velk");
  // The variable names the same folder that HOME leads to, so entry() is right whichever of the
  // two decides.
  const fs::path config = home.path() / ".config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(true));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "autostart"), 0700u);
  EXPECT_EQ(call("autostart_is_enabled"), Outcome(true));

  fs::remove_all(config);
  ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: 0755 under 077 would become 0700, and the check for a kept
  // mode could not tell it from a newly made folder. chmod sets the exact bits.
  ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(true));
  EXPECT_EQ(mode_of(config), 0755u);
  EXPECT_EQ(mode_of(config / "autostart"), 0700u);
}

TEST_F(Autostart, MissingHomeFolderIsTheSystemsError) {
  register_manager("/usr/bin/velk");
  const fs::path gone = home.path() / "gone";
  ::setenv("HOME", gone.c_str(), 1);
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}),
            Outcome(std::unexpected(std::string("No such file or directory"))));
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(Autostart, NoHomeFolderIsAnErrorNotACrash) {
  ::setenv("HOME", "", 1);
  AutostartManager manager("Velk", "/usr/bin/velk");
  // The password database may still know root's home; either way no crash.
  auto path = manager.entry_path();
  // Both results pass. A path is checked only by its ending, as the part before it depends on the
  // account running the test.
  if (path) {
    EXPECT_TRUE(path->string().ends_with(".config/autostart/Velk.desktop"));
  }
}

// Two layers of escaping add up. Inside quotes a backslash goes before a double quote, dollar,
// backtick or backslash, and then every backslash is doubled for the file. So a double quote ends
// up behind two backslashes, and one backslash becomes four. A blank, semicolon or single quote
// only brings the outer quotes, while a percent sign is doubled and needs none.
TEST(ExecQuoting, TargetsWithBlanksOrReservedCharactersAreQuoted) {
  const struct {
    const char* target;
    const char* exec;
  } cases[] = {
      {"/usr/bin/velk", "/usr/bin/velk"},
      {"/home/u/My Apps/Velk.AppImage", "\"/home/u/My Apps/Velk.AppImage\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/$HOME/velk", "\"/opt/\\\\$HOME/velk\""},
      {"/opt/a`b`", "\"/opt/a\\\\`b\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/velk", "/opt/100%%/velk"},
      {"/opt/a;b", "\"/opt/a;b\""},
      {"/opt/it's", "\"/opt/it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.target), c.exec) << c.target;
  AutostartManager spaced("Velk", "/home/u/My Apps/velk");
  EXPECT_NE(spaced.entry_text().find("\nExec=\"/home/u/My Apps/velk\" \n"), std::string::npos);
}

TEST(LaunchTarget, AppImageWinsOverTheRunningProgram) {
  ::setenv("APPIMAGE", "/home/u/Velk.AppImage", 1);
  EXPECT_EQ(current_launch_target(), fs::path("/home/u/Velk.AppImage"));
  ::unsetenv("APPIMAGE");
  // The variable is read on each call, so removing it changes the next answer to the running
  // binary, here the test program itself.
  EXPECT_EQ(current_launch_target(), fs::read_symlink("/proc/self/exe"));
}

} // namespace
} // namespace velk_lib
