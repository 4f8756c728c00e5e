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

template <std::size_t Capacity, std::size_t Share>
class TableTest : public testing::Test {
protected:
    ConnectionTable table_{Capacity, Share};
    std::map<std::string, std::unique_ptr<ConnectionTable::Place>> places_;
    std::vector<std::string> closed_;

    // True when admitted. A connection's peer address is the first letter of its name.
    bool admit(const std::string& name)
    {
        auto place = table_.admit(name.substr(0, 1), [this, name] { closed_.push_back(name); });
        if (!place)
            return false;
        places_[name] = std::move(place);
        return true;
    }
    ConnectionTable::Place& place(const std::string& name) { return *places_.at(name); }
    void begin(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            ASSERT_TRUE(place(name).begin_request()) << name;
    }
};

// One address with the whole table as its share: the cap's own rules.
using ConnectionTableTest = TableTest<3, 3>;
// Six places, three of them for one address.
using PeerShareTest = TableTest<6, 3>;

} // namespace

TEST_F(ConnectionTableTest, NewcomerEvictsTheConnectionIdleTheLongest)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3"));
    EXPECT_THAT(closed_, IsEmpty());
    ASSERT_TRUE(place("a1").begin_request());
    ASSERT_TRUE(place("a2").begin_request());
    place("a1").end_request(); // idle now, but "a3" has been idle since it came

    EXPECT_TRUE(admit("a4"));
    EXPECT_TRUE(admit("a5"));
    EXPECT_THAT(closed_, ElementsAre("a3", "a1"));
    EXPECT_FALSE(place("a3").begin_request());
    EXPECT_FALSE(place("a1").begin_request());
    place("a1").end_request(); // an evicted connection stays out of the table

    EXPECT_TRUE(admit("a6"));
    EXPECT_THAT(closed_, ElementsAre("a3", "a1", "a4"));
    EXPECT_TRUE(place("a2").begin_request()); // never evicted while inside its request
}

TEST_F(ConnectionTableTest, NewcomerIsRefusedOnlyWhileEveryConnectionIsInsideARequest)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3"));
    for (const char* name : {"a1", "a2", "a3"})
        ASSERT_TRUE(place(name).begin_request());
    EXPECT_FALSE(admit("a4"));
    EXPECT_THAT(closed_, IsEmpty());

    place("a2").end_request();
    EXPECT_TRUE(admit("a5"));
    EXPECT_THAT(closed_, ElementsAre("a2"));
}

TEST_F(ConnectionTableTest, AClosedConnectionFreesItsPlace)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3"));
    for (const char* name : {"a1", "a2", "a3"})
        ASSERT_TRUE(place(name).begin_request());
    places_.erase("a2");
    EXPECT_TRUE(admit("a4"));
    EXPECT_THAT(closed_, IsEmpty());

    // An evicted connection's place went to its successor: closing it frees nothing more.
    place("a4").end_request();
    ASSERT_TRUE(admit("a5"));
    ASSERT_TRUE(place("a5").begin_request());
    places_.erase("a4");
    EXPECT_FALSE(admit("a6"));
    EXPECT_THAT(closed_, ElementsAre("a4"));
}

TEST_F(PeerShareTest, AnAddressAtItsShareTakesOnlyAnIdlePlaceOfItsOwn)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3") && admit("b1"));
    begin({"a2", "a3"});
    EXPECT_TRUE(admit("a4")); // there is room, and "b1" is idle longer: still its own "a1" goes
    EXPECT_THAT(closed_, ElementsAre("a1"));
    begin({"a4"});
    EXPECT_FALSE(admit("a5"));
    EXPECT_TRUE(admit("b2") && admit("c1")); // other addresses are served at once
    EXPECT_THAT(closed_, ElementsAre("a1"));
}

TEST_F(PeerShareTest, AtTheCapAnIdlePlaceGoesBeforeARequestInProgress)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3") && admit("b1") && admit("b2") && admit("c1"));
    begin({"a1", "a2", "a3", "b1", "c1"});
    EXPECT_TRUE(admit("d1"));
    EXPECT_THAT(closed_, ElementsAre("b2"));
}

TEST_F(PeerShareTest, InsideRequestsTheLargestAddressGivesUpTheRequestItBeganLast)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3") && admit("b1") && admit("b2") && admit("c1"));
    begin({"a3", "a1", "b1", "a2", "b2", "c1"});
    EXPECT_TRUE(admit("d1"));
    EXPECT_THAT(closed_, ElementsAre("a2"));
    EXPECT_FALSE(place("a2").begin_request());
    begin({"d1"});

    // "a" and "b" hold two each now; "b2" began after "a1" and "a3".
    EXPECT_TRUE(admit("e1"));
    begin({"e1"});
    EXPECT_TRUE(admit("f1"));
    begin({"f1"});
    EXPECT_THAT(closed_, ElementsAre("a2", "b2", "a1"));

    // One each: taking a place would only move the imbalance elsewhere. The places of those that
    // gave theirs up went to their successors.
    places_.erase("a1");
    places_.erase("a2");
    places_.erase("b2");
    EXPECT_FALSE(admit("g1"));
    EXPECT_FALSE(admit("c2"));
    EXPECT_THAT(closed_, ElementsAre("a2", "b2", "a1"));
}

TEST_F(PeerShareTest, NoNewcomerTakesAPlaceThatLeavesItsAddressHoldingMore)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3") && admit("b1") && admit("b2") && admit("c1"));
    begin({"a1", "a2", "a3", "b1", "b2", "c1"});
    EXPECT_FALSE(admit("b3")); // "b" would hold three and "a" two: they could swap places forever
    EXPECT_FALSE(admit("a4")); // at its share
    EXPECT_TRUE(admit("c2"));
    begin({"c2"});
    EXPECT_THAT(closed_, ElementsAre("a3"));

    // Two each: only a fourth address takes a place, that of the request begun last.
    for (const char* name : {"a4", "b3", "c3"})
        EXPECT_FALSE(admit(name)) << name;
    EXPECT_TRUE(admit("d1"));
    EXPECT_THAT(closed_, ElementsAre("a3", "c2"));
}
