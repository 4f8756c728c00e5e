// Which connection gives its place to a newcomer at the cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/connection_table.hpp"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

class ConnectionTableTest : public testing::Test {
protected:
    ConnectionTable table_{3};
    std::map<std::string, std::unique_ptr<ConnectionTable::Place>> places_;
    std::vector<std::string> closed_;

    // True when admitted.
    bool admit(const std::string& name)
    {
        auto place = table_.admit([this, name] { closed_.push_back(name); });
        if (!place)
            return false;
        places_[name] = std::move(place);
        return true;
    }
    ConnectionTable::Place& place(const std::string& name) { return *places_.at(name); }
};

} // namespace

TEST_F(ConnectionTableTest, NewcomerEvictsTheConnectionIdleTheLongest)
{
    ASSERT_TRUE(admit("a") && admit("b") && admit("c"));
    EXPECT_THAT(closed_, IsEmpty());
    ASSERT_TRUE(place("a").begin_request());
    ASSERT_TRUE(place("b").begin_request());
    place("a").end_request(); // idle now, but "c" has been idle since it came

    EXPECT_TRUE(admit("d"));
    EXPECT_TRUE(admit("e"));
    EXPECT_THAT(closed_, ElementsAre("c", "a"));
    EXPECT_FALSE(place("c").begin_request());
    EXPECT_FALSE(place("a").begin_request());
    place("a").end_request(); // an evicted connection stays out of the table

    EXPECT_TRUE(admit("f"));
    EXPECT_THAT(closed_, ElementsAre("c", "a", "d"));
    EXPECT_TRUE(place("b").begin_request()); // never evicted while inside its request
}

TEST_F(ConnectionTableTest, NewcomerIsRefusedOnlyWhileEveryConnectionIsInsideARequest)
{
    ASSERT_TRUE(admit("a") && admit("b") && admit("c"));
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(place(name).begin_request());
    EXPECT_FALSE(admit("d"));
    EXPECT_THAT(closed_, IsEmpty());

    place("b").end_request();
    EXPECT_TRUE(admit("e"));
    EXPECT_THAT(closed_, ElementsAre("b"));
}

TEST_F(ConnectionTableTest, AClosedConnectionFreesItsPlace)
{
    ASSERT_TRUE(admit("a") && admit("b") && admit("c"));
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(place(name).begin_request());
    places_.erase("b");
    EXPECT_TRUE(admit("d"));
    EXPECT_THAT(closed_, IsEmpty());

    // An evicted connection's place went to its successor: closing it frees nothing more.
    place("d").end_request();
    ASSERT_TRUE(admit("e"));
    ASSERT_TRUE(place("e").begin_request());
    places_.erase("d");
    EXPECT_FALSE(admit("f"));
    EXPECT_THAT(closed_, ElementsAre("d"));
}
