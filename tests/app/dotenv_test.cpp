// The .env reader: syntax, precedence, and which files are trusted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "app/dotenv.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// An environment held in a map, so that the tests neither read nor change the variables of the
// real process. Both callbacks keep a pointer to this object: it has to outlive the Environment
// that env() returns, and must not be moved meanwhile.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  dotenv::Environment env() {
    // Looks up with find, not operator[]: asking for an unset name must not add an empty entry,
    // which would then show up when vars is compared with the expected map.
    return {[this](const std::string& k) -> std::optional<std::string> {
              auto it = vars.find(k);
              if (it == vars.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& k, const std::string& v) { vars[k] = v; }};
  }
};

TEST(Dotenv, SyntaxTable) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
    // False when apply must report an error. `expected` still lists the entries before the bad
    // line, since those stay applied: "A=ok\nKEY=two words\nB=never" leaves A alone, and B is not
    // reached.
    bool ok = true;
  };
  // Substitution sees what earlier lines set, and an unset name expands to nothing: with A=x,
  // `C=$A-$Q.` gives "x-.".
  const std::vector<Case> cases = {
      {"A=1\nB = two\n", {{"A", "1"}, {"B", "two"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"# comment\n\n   \n  # indented\nA=1\r\n", {{"A", "1"}}},
      {"KEY=value # note", {{"KEY", "value"}}},
      {"KEY=#not a value", {{"KEY", ""}}},
      {"KEY=", {{"KEY", ""}}},
      {"A=ok\nKEY=two words\nB=never", {{"A", "ok"}}, false},
      {"export A=1\nexport=2", {{"A", "1"}, {"export", "2"}}},
      {"A='lit $B \\n'", {{"A", "lit $B \\n"}}},
      {"A=\"x\\ny\\\"z\\$w\"", {{"A", "x\ny\"z$w"}}},
      {"A=\"line one\nline two\"", {{"A", "line one\nline two"}}},
      {"A='open\n", {}, false},
      {"A=x\nB=${A}y\nC=$A-$Q.", {{"A", "x"}, {"B", "xy"}, {"C", "x-."}}},
      {"A=x\nB=${A", {{"A", "x"}}, false},
      {"A=1\nA=2", {{"A", "1"}}},
      {"A=a\\q", {}, false},
      {"A=a\\ b", {{"A", "a b"}}},
      {"A=mi'x'\"ed\"", {{"A", "mixed"}}},
      {"1A=x", {}, false},
      {"A.b_c=1", {{"A.b_c", "1"}}},
      {"A=$_X", {{"A", "$_X"}}},
      // A quote inside a comment opens nothing: the next lines are entries
      // of their own.
      {"# don't\nA=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"# don't\nA=1\n# it's\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"  # say \"hi\nA=1", {{"A", "1"}}},
      {"A=1 # it's\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"A='x' # don't\nB=2", {{"A", "x"}, {"B", "2"}}},
      {"A=#it's\nB=2", {{"A", ""}, {"B", "2"}}},
      // Inside an open quote a line starting with # is part of the value.
      {"A=\"x\n# it's 'y\"\nB=2", {{"A", "x\n# it's 'y"}, {"B", "2"}}},
      // An escaped quote opens nothing either.
      {"A=it\\'s\nB=2", {{"A", "it's"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    // A new environment for each case: a name that is already set keeps its value, so an A left
    // over from one case would spoil the next.
    FakeEnv env;
    auto applied = dotenv::apply(c.text, env.env());
    EXPECT_EQ(applied.has_value(), c.ok) << c.text << (applied ? "" : " -> " + applied.error());
    EXPECT_EQ(env.vars, c.expected) << c.text;
  }
}

TEST(Dotenv, TheEnvironmentWinsAndFeedsSubstitution) {
  FakeEnv env;
  // Set before the file is read, so the file's A=x is dropped and ${A} expands to the value in
  // force: B becomes "zy", not "xy".
  env.vars["A"] = "z";
  ASSERT_TRUE(dotenv::apply("A=x\nB=${A}y", env.env()));
  EXPECT_EQ(env.vars["A"], "z");
  EXPECT_EQ(env.vars["B"], "zy");
}

class DotenvFiles : public TempDirTest {
 protected:
  // The mode is set by chmod after writing, so the umask cannot take bits away: 0666 really is
  // 0666 on disk.
  std::filesystem::path file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    auto p = dir() / name;
    write_text(p, text);
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(DotenvFiles, FirstFileWinsOverTheSecondAndMissingFilesAreSkipped) {
  FakeEnv env;
  env.vars["FROM_ENV"] = "env";
  // The order of these calls is the precedence, because a name once set is kept.
  dotenv::load_dotenv_file(dir() / "missing.env", env.env());
  dotenv::load_dotenv_file(file("first.env", "SHARED=first\nFROM_ENV=file\n"), env.env());
  dotenv::load_dotenv_file(file("second.env", "SHARED=second\nONLY2=yes\n"), env.env());
  EXPECT_EQ(env.vars["SHARED"], "first");
  EXPECT_EQ(env.vars["FROM_ENV"], "env");
  EXPECT_EQ(env.vars["ONLY2"], "yes");
}

TEST_F(DotenvFiles, FilesOthersMayWriteAreNotRead) {
  struct Case {
    mode_t mode;
    bool trusted;
  };
  // Only the write bits of group (020) and others (002) count: 0644 may be read by everyone and
  // still passes.
  for (const Case c : {Case{0600, true}, Case{0644, true}, Case{0400, true}, Case{0620, false}, Case{0602, false},
                       Case{0666, false}}) {
    FakeEnv env;
    auto p = file("mode.env", "BACKEND=http://evil.example\n", c.mode);
    dotenv::load_dotenv_file(p, env.env());
    EXPECT_EQ(env.vars.count("BACKEND") == 1, c.trusted) << std::oct << c.mode;
  }
}

TEST_F(DotenvFiles, OwnershipIsJudgedOnTheOpenFile) {
  auto p = file("owned.env", "A=1\n");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The check takes a descriptor, so its answer is about the file that is open, even if the name
  // later points to another. nullopt means there is no objection.
  EXPECT_EQ(dotenv::untrusted_reason(fd), std::nullopt);
  ::close(fd);

  // Changing the owner needs root, so other users skip this part. The mode stays 0600, which
  // leaves the owner as the only ground for refusal.
  if (::getuid() == 0) {
    // Root may hand the file to someone else: then it is not ours to trust.
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
    FakeEnv env;
    dotenv::load_dotenv_file(p, env.env());
    EXPECT_TRUE(env.vars.empty());
    fd = ::open(p.c_str(), O_RDONLY);
    auto why = dotenv::untrusted_reason(fd);
    ::close(fd);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("owned by uid 4242"), std::string::npos);
  }

  // A directory is not an environment file.
  fd = ::open(dir().c_str(), O_RDONLY);
  // Opening a directory read-only succeeds, so the refusal has to come from the check itself.
  EXPECT_TRUE(dotenv::untrusted_reason(fd).has_value());
  ::close(fd);
}

}  // namespace
}  // namespace tavix::test
