/*
 * Runs ParseFlags over a table of command lines, comparing exit code, path and a piece of the
 * output, then tests the check flag separately, since the table has no column for it.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace veltrane::app {
namespace {

TEST(Flags, Forms) {
  // Two rows pin where the options end: "extra" after c.yaml is ignored, and x.yaml in front hides
  // the -env d.yaml behind it, so the default path stays.
  struct Case {
    std::vector<std::string_view> args;
    std::string path;
    std::optional<int> exit;
    std::string output_has;
  } cases[] = {
      {{}, "./deployments/envs/.env.yaml", std::nullopt, ""},
      {{"-env", "a.yaml"}, "a.yaml", std::nullopt, ""},
      {{"-env=b.yaml"}, "b.yaml", std::nullopt, ""},
      {{"--env", "c.yaml", "extra"}, "c.yaml", std::nullopt, ""},
      {{"x.yaml", "-env", "d.yaml"}, "./deployments/envs/.env.yaml", std::nullopt, ""},
      {{"-h"}, "", 0, "Config file path (default \"./deployments/envs/.env.yaml\")"},
      {{"-help"}, "", 0, "Usage of veltrane:"},
      {{"-x"}, "", 2, "flag provided but not defined: -x"},
      {{"-env"}, "", 2, "flag needs an argument: -env"},
      {{"---env"}, "", 2, "bad flag syntax: ---env"},
      {{"-check", "-env", "e.yaml"}, "e.yaml", std::nullopt, ""},
      {{"-check=maybe"}, "", 2, "invalid boolean value \"maybe\" for -check"},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags("veltrane", c.args);
    EXPECT_EQ(f.exit_code, c.exit);
    // Help and errors return a fresh Flags without a path, so the path is compared only where
    // parsing went through.
    if (!c.exit) {
      EXPECT_EQ(f.env_path, c.path);
    }
    EXPECT_NE(f.output.find(c.output_has), std::string::npos) << f.output;
  }
  const std::string_view on[] = {"-check", "-env", "e.yaml"};
  EXPECT_TRUE(ParseFlags("veltrane", on).check);
  const std::string_view off[] = {"-check=false"};
  EXPECT_FALSE(ParseFlags("veltrane", off).check);
  const std::string_view none[] = {"-env", "e.yaml"};
  EXPECT_FALSE(ParseFlags("veltrane", none).check);
}

}  // namespace
}  // namespace veltrane::app
