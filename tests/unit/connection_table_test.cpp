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

// A table and the connections it admitted, by name; those it closed in the order of closing.
template <std::size_t Capacity, std::size_t Share>
struct Crowd {
    ConnectionTable table_{Capacity, Share};
    std::map<std::string, std::unique_ptr<ConnectionTable::Place>> places_;
    std::vector<std::string> closed_;

    // True when admitted. Unless given, a connection's peer address is the first letter of its name.
    bool admit(const std::string& name) { return admit(name, name.substr(0, 1)); }
    bool admit(const std::string& name, const std::string& peer)
    {
        auto place = table_.admit(peer, [this, name] { closed_.push_back(name); });
        if (!place)
            return false;
        places_[name] = std::move(place);
        return true;
    }
    ConnectionTable::Place& place(const std::string& name) { return *places_.at(name); }
    void begin(const std::vector<const char*>& names)
    {
        for (const char* name : names)
            ASSERT_TRUE(place(name).begin_request()) << name;
    }
};

template <std::size_t Capacity, std::size_t Share>
class TableTest : public testing::Test, protected Crowd<Capacity, Share> {};

// One address with the whole table as its share: the cap's own rules.
using ConnectionTableTest = TableTest<3, 3>;
// Six places, three of them for one address.
using PeerShareTest = TableTest<6, 3>;
// The server's own size.
using ServerSizedConnectionTableTest = TableTest<64, 16>;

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

TEST(BusyConnectionTableTest, NewcomerTakesTheLongestRequestOfAnAddressHoldingMoreOrIsTurnedAway)
{
    struct Case {
        std::vector<const char*> begun; // six connections, in the order their requests began
        const char* newcomer;
        const char* gives_place; // null when the newcomer is turned away
    };
    const Case cases[] = {
        // One each.
        {{"c1", "a1", "b1", "d1", "e1", "f1"}, "g1", "c1"},
        {{"c1", "a1", "b1", "d1", "e1", "f1"}, "a2", nullptr},
        // "b1" is older, but "b" holds fewer than "a".
        {{"b1", "a2", "a1", "c1", "d1", "e1"}, "b2", "a2"},
        // Two each.
        {{"c2", "b1", "a1", "b2", "a2", "c1"}, "d1", "c2"},
        {{"c2", "b1", "a1", "b2", "a2", "c1"}, "a3", nullptr},
        // Three, two and one. "b" holds more than "a" afterwards: only a client that comes back
        // takes the place back.
        {{"b1", "a3", "a1", "b2", "a2", "c1"}, "b3", "a3"},
        {{"b1", "a3", "a1", "b2", "a2", "c1"}, "c2", "a3"},
        {{"b1", "a3", "a1", "b2", "a2", "c1"}, "a4", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.begun) + " then " + c.newcomer);
        Crowd<6, 3> crowd;
        for (const char* name : c.begun)
            ASSERT_TRUE(crowd.admit(name));
        crowd.begin(c.begun);

        if (c.gives_place) {
            EXPECT_TRUE(crowd.admit(c.newcomer));
            EXPECT_THAT(crowd.closed_, ElementsAre(c.gives_place));
            EXPECT_FALSE(crowd.place(c.gives_place).begin_request());
        } else {
            EXPECT_FALSE(crowd.admit(c.newcomer));
            EXPECT_THAT(crowd.closed_, IsEmpty());
        }
    }
}

TEST_F(PeerShareTest, NewcomersTakeTheLongestRequestsInProgressFirst)
{
    ASSERT_TRUE(admit("a1") && admit("a2") && admit("a3") && admit("b1") && admit("b2") && admit("c1"));
    begin({"a3", "a1", "b1", "a2", "b2", "c1"});
    EXPECT_TRUE(admit("d1"));
    begin({"d1"});
    EXPECT_TRUE(admit("e1")); // "a" and "b" hold two each now; "a1" began before "b1"
    begin({"e1"});
    EXPECT_TRUE(admit("f1"));
    begin({"f1"});
    EXPECT_THAT(closed_, ElementsAre("a3", "a1", "b1"));

    // One each, as closing those that gave their places up frees none: the client of "a3" comes
    // back and is turned away, as "a" holds as many as any.
    places_.erase("a1");
    places_.erase("a3");
    places_.erase("b1");
    EXPECT_FALSE(admit("a4"));
    // New addresses take the places in the order their requests began; the one just begun goes last.
    for (const char* name : {"g1", "h1", "i1", "j1", "k1", "l1", "m1"}) {
        EXPECT_TRUE(admit(name)) << name;
        begin({name});
    }
    EXPECT_THAT(closed_, ElementsAre("a3", "a1", "b1", "a2", "b2", "c1", "d1", "e1", "f1", "g1"));
}

TEST_F(ServerSizedConnectionTableTest, AHostWithAnAddressForEveryPlaceLocksNoAddressOut)
{
    std::vector<std::string> addresses;
    for (int i = 1; i <= 64; ++i) addresses.push_back("127.0.1." + std::to_string(i));
    for (const std::string& address : addresses)
        ASSERT_TRUE(admit(address, address));
    // The last address's request is in progress the longest.
    for (auto address = addresses.rbegin(); address != addresses.rend(); ++address)
        ASSERT_TRUE(place(*address).begin_request());

    ASSERT_TRUE(admit("127.0.1.65", "127.0.1.65"));
    ASSERT_TRUE(place("127.0.1.65").begin_request());
    EXPECT_THAT(closed_, ElementsAre("127.0.1.64"));

    // The address that gave its place up comes back and takes the next longest, not the newest.
    ASSERT_TRUE(admit("127.0.1.64 again", "127.0.1.64"));
    ASSERT_TRUE(place("127.0.1.64 again").begin_request());
    EXPECT_THAT(closed_, ElementsAre("127.0.1.64", "127.0.1.63"));
    // Holding one, as many as any address: turned away.
    EXPECT_FALSE(admit("127.0.1.65 again", "127.0.1.65"));
    EXPECT_THAT(closed_, ElementsAre("127.0.1.64", "127.0.1.63"));
}
