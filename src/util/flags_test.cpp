// SPDX-License-Identifier: Apache-2.0
#include "util/flags.hpp"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

// Targets for every option; define() overwrites these zero values with each option's default as
// soon as it is registered.
struct Opts {
  std::string mode, gateway;
  int64_t fps = 0;
  double scale = 0;
  bool delta = false, gui = false;
};

// Registers the same six options for every test, so the expected defaults in the tables are 10 for
// fps, 1.0 for scale and false for delta.
void define(FlagSet& fs, Opts& o) {
  fs.StringVar(&o.mode, "mode", "", "host | client | gui");
  fs.StringVar(&o.gateway, "gateway", "127.0.0.1:7070", "gateway address");
  fs.IntVar(&o.fps, "fps", 10, "screen capture FPS (host mode)");
  fs.FloatVar(&o.scale, "scale", 1.0, "resolution scale");
  fs.BoolVar(&o.delta, "delta", false, "enable delta encoding");
  fs.BoolVar(&o.gui, "gui", false, "start in GUI mode");
}

// Each row holds arguments and the resulting mode, fps, scale, delta and leftover arguments.
// Integers follow C-style prefixes and allow single underscores between digits: "0x10" gives 16,
// "010" gives 8, "1_000" gives 1000. "-delta false" leaves "false" as the first leftover argument.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    int64_t fps;
    double scale;
    bool delta;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", 10, 1.0, false, {}},
      {{"-mode", "host"}, "host", 10, 1.0, false, {}},
      {{"-mode=host"}, "host", 10, 1.0, false, {}},
      {{"--mode", "client", "--fps=25"}, "client", 25, 1.0, false, {}},
      {{"-mode="}, "", 10, 1.0, false, {}},
      {{"-mode", "-fps"}, "-fps", 10, 1.0, false, {}},  // a value may start with a dash
      {{"-delta"}, "", 10, 1.0, true, {}},
      {{"-delta=false"}, "", 10, 1.0, false, {}},
      {{"-delta=T", "-scale", "0.5"}, "", 10, 0.5, true, {}},
      {{"-delta", "false"}, "", 10, 1.0, true, {"false"}},  // booleans take "=" only
      {{"-fps", "0x10", "-scale=1e-1"}, "", 16, 0.1, false, {}},
      {{"-fps", "-3"}, "", -3, 1.0, false, {}},
      {{"-fps", "1_000"}, "", 1000, 1.0, false, {}},
      {{"-fps", "010"}, "", 8, 1.0, false, {}},
      {{"host", "-fps", "5"}, "", 10, 1.0, false, {"host", "-fps", "5"}},  // stops at a non-option
      {{"-fps", "5", "--", "-mode", "x"}, "", 5, 1.0, false, {"-mode", "x"}},
      {{"-", "-fps", "5"}, "", 10, 1.0, false, {"-", "-fps", "5"}},
  };
  // A new FlagSet and Opts for each row, so values set by one row never carry into the next.
  for (const auto& c : cases) {
    FlagSet fs("tolvex-remote");
    Opts o;
    define(fs, o);
    Error err = fs.Parse(c.args);
    // ASSERT ends the test at the first row that fails to parse, since the field checks after it
    // would be meaningless.
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.fps, c.fps);
    EXPECT_DOUBLE_EQ(o.scale, c.scale);
    EXPECT_EQ(o.delta, c.delta);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

// Rows compare the exact error text. "--nope=3" is reported as "-nope": one dash, no value.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-fps", "abc"}, "invalid value \"abc\" for flag -fps: parse error"},
      {{"-fps=1.5"}, "invalid value \"1.5\" for flag -fps: parse error"},
      {{"-fps", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -fps: value out of range"},
      {{"-fps", "1__0"}, "invalid value \"1__0\" for flag -fps: parse error"},
      {{"-fps", ""}, "invalid value \"\" for flag -fps: parse error"},
      {{"-scale", "half"}, "invalid value \"half\" for flag -scale: parse error"},
      {{"-scale", "1e999"}, "invalid value \"1e999\" for flag -scale: value out of range"},
      {{"-scale", " 1"}, "invalid value \" 1\" for flag -scale: parse error"},
      {{"-delta=yes"}, "invalid boolean value \"yes\" for -delta: parse error"},
      {{"---mode"}, "bad flag syntax: ---mode"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet fs("tolvex-remote");
    Opts o;
    define(fs, o);
    Error err = fs.Parse(c.args);
    EXPECT_EQ(err.text(), c.err);
  }
  // Help is checked by identity against ErrHelp, not by text; "--help=false" still asks for help,
  // and so does "-h" after valid options.
  for (std::vector<std::string> help : {std::vector<std::string>{"-h"}, {"-help"}, {"--help=false"}, {"-fps", "3", "-h"}}) {
    FlagSet fs("tolvex-remote");
    Opts o;
    define(fs, o);
    EXPECT_TRUE(Is(fs.Parse(help), ErrHelp)) << help[0];
  }
}

TEST(FlagSet, UsageListsOptionsSortedWithDefaults) {
  FlagSet fs("tolvex-remote");
  Opts o;
  define(fs, o);
  bool x = false;
  fs.BoolVar(&x, "v", false, "verbose\nsecond line");
  // Boolean options show no type word, and a one-letter name such as "v" keeps its help on the
  // same line after a tab. Defaults equal to the zero value (false, "") are left out, a float
  // default 1.0 prints as "1", and a second help line is indented the same way.
  EXPECT_EQ(fs.Usage(),
            "Usage of tolvex-remote:\n"
            "  -delta\n    \tenable delta encoding\n"
            "  -fps int\n    \tscreen capture FPS (host mode) (default 10)\n"
            "  -gateway string\n    \tgateway address (default \"127.0.0.1:7070\")\n"
            "  -gui\n    \tstart in GUI mode\n"
            "  -mode string\n    \thost | client | gui\n"
            "  -scale float\n    \tresolution scale (default 1)\n"
            "  -v\tverbose\n    \tsecond line\n");
  // IsSet is true only for options given on the command line; "mode" has a default but stays
  // unset.
  EXPECT_TRUE(fs.Parse({"-fps", "3"}).ok());
  EXPECT_TRUE(fs.IsSet("fps"));
  EXPECT_FALSE(fs.IsSet("mode"));
}

}  // namespace
}  // namespace tolvex
