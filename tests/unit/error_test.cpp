/*
 * Pins down the text Error::report builds from a chain of contexts, and the display strings of
 * each PanelError kind. The outermost message stands alone on the first line. A single cause
 * follows "Caused by:" indented by four spaces. Two or more causes each get an index, and further
 * lines of a multi-line cause stay aligned under its text. message() gives only the outermost
 * text.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.hpp"
#include "panel_error.hpp"

TEST(ErrorReport, OuterMessageAlone)
{
    EXPECT_EQ(Error("channel closed").report(), "channel closed");
}

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber)
{
    // ENOENT is errno 2, which is why the system text ends with "(os error 2)".
    Error e = Error::os(ENOENT).context("Bad path to switches: '/dev/input/event0'");
    EXPECT_EQ(e.report(),
              "Bad path to switches: '/dev/input/event0'\n\nCaused by:\n"
              "    No such file or directory (os error 2)");
}

TEST(ErrorReport, SeveralCausesAreNumbered)
{
    Error e = Error::os(ENOENT).context("Bad path to spi LEDs: '/dev/spidev0.0'").context("LED check errors");
    EXPECT_EQ(e.report(),
              "LED check errors\n\nCaused by:\n"
              "    0: Bad path to spi LEDs: '/dev/spidev0.0'\n"
              "    1: No such file or directory (os error 2)");
    EXPECT_EQ(e.message(), "LED check errors");
}

TEST(ErrorReport, MultiLineCausesContinueIndented)
{
    EXPECT_EQ(Error("a\nb").context("top").report(), "top\n\nCaused by:\n    a\n    b");
    EXPECT_EQ(Error("x\ny").context("mid").context("top").report(),
              "top\n\nCaused by:\n    0: mid\n    1: x\n       y");
}

TEST(ErrorReport, IndexIsRightAlignedInFiveCharacters)
{
    Error e("c11");
    // Wrapping from c10 down to c0 leaves c0 outermost and c11 as cause index 10. A five-wide
    // right-aligned index puts three spaces before "10", just as "    0" uses four before a single
    // digit.
    for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
    EXPECT_NE(e.report().find("\n   10: c11"), std::string::npos);
}

TEST(PanelError, DisplayForms)
{
    EXPECT_EQ(PanelError::ip("Wrong number of characters").display(), "IP address error: Wrong number of characters");
    EXPECT_EQ(PanelError::kbd("Failed conversion to int").display(), "Key read error: Failed conversion to int");
    EXPECT_EQ(PanelError::generic("g").display(), "Generic error: g");
    EXPECT_EQ(PanelError::templ("t").display(), "Template File error: t");
    EXPECT_EQ(PanelError::template_io(Error::os(EACCES)).display(),
              "Template File OI error: Permission denied (os error 13)");
}

TEST(PanelError, IsTheLastElementOfItsChain)
{
    // A PanelError wrapped in Error becomes the innermost cause and is printed through its display
    // text.
    Error e = Error(PanelError::ip("Failed conversion to int")).context("Bad destination ip-address");
    EXPECT_EQ(e.report(), "Bad destination ip-address\n\nCaused by:\n    IP address error: Failed conversion to int");
}
