/*
 * Sends notices with desktop::notify and checks both the returned id and problem and what the
 * server received. A TestBus must be up before the call, since it puts its address in the
 * environment; a shown notice has an id from 1, a failed one has 0 and a reason.
 */
#include "desktop/DesktopNotification.h"

#include "TestBus.h"

#include <gtest/gtest.h>

namespace {

using namespace mirevan;

TEST(DesktopNotificationTest, TheSessionsServerShowsTheNotice)
{
    TestBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serve(false, true));
    const auto shown
        = desktop::notify({"批量转码已完成！", "完成 2 节，跳过 0 节（已完成），未完成 0 节", "mirevan", true});
    EXPECT_EQ(shown.problem, "");
    EXPECT_EQ(shown.id, 1u);
    const auto plain = desktop::notify({"a", "b", "mirevan", false});
    EXPECT_EQ(plain.id, 2u);
    // The last text holds the offered actions, empty for the notice sent with false.
    EXPECT_EQ(bus.notifications(),
        (std::vector<std::vector<std::string>> {
            {"批量转码已完成！", "完成 2 节，跳过 0 节（已完成），未完成 0 节", "mirevan", "default 打开"},
            {"a", "b", "mirevan", ""}}));
}

TEST(DesktopNotificationTest, WithoutABusOrAServerNothingIsShownAndWhy)
{
    {
        TestBus bus; // nobody serves notifications on it
        ASSERT_TRUE(bus.ready());
        const auto shown = desktop::notify({"a", "b", "mirevan", false});
        EXPECT_EQ(shown.id, 0u);
        EXPECT_FALSE(shown.problem.empty());
    }
    // No socket exists at this path, so connecting itself fails.
    TemporaryDirectory nowhere;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.file("none")).c_str(), 1);
    const auto shown = desktop::notify({"a", "b", "mirevan", false});
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_TRUE(shown.problem.starts_with("no session bus: ")) << shown.problem;
}

} // namespace
