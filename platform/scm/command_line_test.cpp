/*
 * Checks the parts of the service manager that work on plain values: splitting and joining command
 * lines, validating configs and service names, and mapping errors to numeric codes. No manager or
 * service program is started. Most tests loop over a table and stream the failing input into the
 * message. Where a result is dereferenced inside a loop, an ASSERT on it comes first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scm/scm.h"

namespace quilo::scm {
namespace {

using ::testing::ElementsAreArray;

struct SplitCase {
  std::string line;
  std::vector<std::string> args;
};

TEST(SplitCommandLineTest, FollowsTheSystemRules) {
  // Backslashes count only in front of a quote, where each pair gives one. In a\\\"b, three of
  // them give one backslash and a literal quote; in a\\"b c", two give one backslash and the quote
  // opens a quoted part; in a\b\\c all stay. A doubled quote inside quotes gives one quote.
  const SplitCase cases[] = {
      {R"("/opt/Quilo VPN/releases/1-1.0.0-amd64/quilo-service.exe" --principal S-1-5-21-1-2-3-1000)",
       {"/opt/Quilo VPN/releases/1-1.0.0-amd64/quilo-service.exe", "--principal",
        "S-1-5-21-1-2-3-1000"}},
      {"/usr/bin/prog", {"/usr/bin/prog"}},
      {"/usr/bin/prog  a\t b ", {"/usr/bin/prog", "a", "b"}},
      // Backslashes in the program name are plain characters.
      {R"("/a\" b c)", {"/a\\", "b", "c"}},
      {R"(/p "a b" c)", {"/p", "a b", "c"}},
      {R"(/p a\\\"b)", {"/p", "a\\\"b"}},
      {R"(/p a\\"b c")", {"/p", "a\\b c"}},
      {R"(/p a\b\\c)", {"/p", "a\\b\\\\c"}},
      {R"(/p "a""b")", {"/p", "a\"b"}},
      {R"(/p "")", {"/p", ""}},
      {R"(/p x"y z"w)", {"/p", "xy zw"}},
  };
  for (const SplitCase& c : cases) {
    auto args = SplitCommandLine(c.line);
    ASSERT_TRUE(args.has_value()) << c.line;
    EXPECT_THAT(*args, ElementsAreArray(c.args)) << c.line;
  }
}

TEST(SplitCommandLineTest, RefusesWhatCannotBeRead) {
  // In order: no text, a leading blank, an empty program name, a program quote left open, text
  // right after the closing quote, an argument quote left open, and a NUL byte. The last needs its
  // explicit length, as a plain literal would end at the NUL.
  for (std::string_view line : std::initializer_list<std::string_view>{
           "", " /p", "\"\" a", "\"/p", "\"/p\"x", "/p \"unclosed", std::string_view("/p\0a", 4)}) {
    EXPECT_EQ(SplitCommandLine(line).error(), ErrInvalidParameter) << line;
  }
}

TEST(JoinCommandLineTest, QuotesSoThatSplittingGivesTheArgumentsBack) {
  // The hard case is a quoted argument ending in a backslash: "ends quoted\" must be written with
  // that backslash doubled, or it would escape the closing quote and the split would fail.
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/Quilo VPN/releases/1-1.0.0-amd64/quilo-service.exe", "--principal",
       "S-1-5-21-1-2-3-1000"},
      {"/usr/bin/prog"},
      {"/p", ""},
      {"/p", "a b", "tab\there"},
      {"/p", "say \"hi\""},
      {"/p", "a\\b", "ends\\", "ends quoted\\", "\\\"x"},
      {"/a\\", "b"},
  };
  for (const auto& args : cases) {
    auto line = JoinCommandLine(args);
    ASSERT_TRUE(line.has_value()) << args.front();
    auto back = SplitCommandLine(*line);
    ASSERT_TRUE(back.has_value()) << *line;
    EXPECT_THAT(*back, ElementsAreArray(args)) << *line;
  }
  // The round trip would also pass with needless quotes; the exact text shows that only arguments
  // that need them get them.
  EXPECT_EQ(*JoinCommandLine(cases[0]),
            "\"/opt/Quilo VPN/releases/1-1.0.0-amd64/quilo-service.exe\" --principal "
            "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(*JoinCommandLine({"/p", "", "a"}), "/p \"\" a");
  // Refused are an empty list, a quote in the program name, which has no escape there, and a NUL
  // byte.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{}, {"/a\"b"}, {"/p", std::string("a\0b", 3)}}) {
    EXPECT_EQ(JoinCommandLine(bad).error(), ErrInvalidParameter);
  }
}

TEST(ValidateConfigTest, ChecksEachField) {
  const ServiceConfig good{.binary_path_name = "\"/opt/x y/prog\" --a"};
  EXPECT_FALSE(ValidateConfig(good));

  struct Case {
    std::string what;
    ServiceConfig config;
    base::Error want;
  };
  // Each case alters one field of a copy of the valid config, so the error can only come from that
  // field.
  auto with = [&](auto change) {
    ServiceConfig c = good;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"shared process", with([](auto& c) { c.service_type = 0x20; }), ErrInvalidParameter},
      {"boot start", with([](auto& c) { c.start_type = 0; }), ErrInvalidParameter},
      {"start type 5", with([](auto& c) { c.start_type = 5; }), ErrInvalidParameter},
      {"error control 4", with([](auto& c) { c.error_control = 4; }), ErrInvalidParameter},
      {"relative program", with([](auto& c) { c.binary_path_name = "prog --a"; }),
       ErrInvalidParameter},
      {"unclean program", with([](auto& c) { c.binary_path_name = "/opt/../prog"; }),
       ErrInvalidParameter},
      {"other account", with([](auto& c) { c.service_start_name = "NetworkService"; }),
       ErrInvalidServiceAccount},
      {"bad dependency", with([](auto& c) { c.dependencies = {"a/b"}; }), ErrInvalidName},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateConfig(c.config), c.want) << c.what;

  // The account name is accepted in lower case too.
  EXPECT_FALSE(ValidateConfig(with([](auto& c) { c.service_start_name = "localsystem"; })));
  // Unquoted, the program name ends at the first blank; nothing else is tried.
  EXPECT_EQ(SplitCommandLine("/opt/x y/prog")->front(), "/opt/x");
}

TEST(ServiceNameTest, ValidAndComparedWithoutCase) {
  EXPECT_FALSE(ValidateServiceName("QuiloVPN"));
  for (std::string_view bad : {"", "a b", "a/b", "a\\b", "\x7f"}) {
    EXPECT_EQ(ValidateServiceName(bad), ErrInvalidName) << bad;
  }
  // Fails for its length alone, since the letter itself is allowed.
  EXPECT_EQ(ValidateServiceName(std::string(257, 'a')), ErrInvalidName);
  EXPECT_TRUE(SameServiceName("QuiloVPN", "quilovpn"));
  // A shared prefix is not enough to match.
  EXPECT_FALSE(SameServiceName("QuiloVPN", "QuiloVPN2"));
}

TEST(ErrorCodeTest, RoundTrips) {
  for (const base::Error& e : {ErrServiceExists, ErrServiceNotActive, ErrServiceDoesNotExist,
                               ErrServiceMarkedForDelete, ErrInvalidServiceControl}) {
    EXPECT_EQ(ErrorFromCode(Win32Code(e)), e) << e.Text();
    // Wrapping adds text but must keep the code, or a client would lose the error's identity.
    EXPECT_EQ(Win32Code(base::Wrap(e, "ctx: %w")), Win32Code(e));
  }
  // Pins the real Windows number, as the round trip above would pass with any consistent
  // numbering.
  EXPECT_EQ(Win32Code(ErrServiceDoesNotExist), 1060u);
  EXPECT_EQ(Win32Code({}), 0u);
  EXPECT_FALSE(ErrorFromCode(0));
  // A code without a known error still yields an error, so it can't be mistaken for success.
  EXPECT_TRUE(base::Is(ErrorFromCode(4242), ErrUnknownCode));
}

}  // namespace
}  // namespace quilo::scm
