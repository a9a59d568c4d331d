/*
 * Drives the login button of a real window while the fixture's demo shop answers its requests.
 * Each test builds a WindowFixture, starts an attempt by a click or by the window's creation step,
 * waits with waitForAccount, and then compares the controls, the dialogs, the session cookie and
 * the shop's request log. The phone's part is played by decoding the QR code from the painted
 * picture and fetching its address. Answers for message boxes are queued before the step that
 * opens them. Table-driven tests take their rows from the function with the same name plus _data.
 */
#include "account/QrDecode.h"
#include "account/StoredCookie.h"
#include "app/WindowFixture.h"
#include "support/AtomicFile.h"
#include "support/IniFile.h"
#include "web/WebFetch.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace mirevan;
using app::Control;
namespace MessageBoxResult = app::MessageBoxResult;

// QTest keeps table cells by their Qt metatype, and std::string is not a built-in one. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

// What the picture box shows, as black and white pixels.
account::MonoBitmap shownPicture(QWidget* box)
{
    // grab() paints the widget itself, so the decoder gets the picture as scaled on screen and not
    // the image that was put into the label.
    const QImage image = box->grab().toImage();
    account::MonoBitmap bitmap(image.width(), image.height());
    // Scaling can leave grey edges; the threshold sends each pixel to one side: grey 127 becomes
    // dark, grey 128 stays light.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            bitmap.setDark(x, y, qGray(image.pixel(x, y)) < 128);
    return bitmap;
}

// The phone: opens the address of the QR code.
void scan(const std::string& address)
{
    // The response is dropped. A scan that does not get through shows up in the calling test, when
    // the attempt fails to end as expected.
    web::WebFetchRequest request;
    request.url = address;
    web::webFetch(request);
}

// The second value bounds the attempt. At 30 seconds it leaves the shop time to end the attempt
// first, which matters because an expired code and a reached bound show the same message.
const account::LoginTiming quick {std::chrono::milliseconds(50), std::chrono::seconds(30)};

} // namespace

// The login button with the real window against the demo shop.
class LoginTest : public QObject
{
    Q_OBJECT

private slots:
    void loginEndToEnd();
    void finalStatusesEndTheAttempt_data();
    void finalStatusesEndTheAttempt();
    void platformGoneWhilePolling();
    void storedSessionIsCheckedAtStart_data();
    void storedSessionIsCheckedAtStart();
};

void LoginTest::loginEndToEnd()
{
    demo::DemoShopSettings settings;
    // The apostrophe and the Chinese characters test the quoting: the checks below expect the
    // apostrophe as a double quote and the characters unchanged after the way through config.ini.
    settings.user.wxNickname = "O'Neil 小明";
    WindowFixture fixture(true, settings);
    app::WindowToolkit& toolkit = fixture.toolkit();
    fixture.window->account().setLoginTiming(quick);

    QTest::mouseClick(fixture.control(Control::按钮_登录), Qt::LeftButton);
    // Checked without waiting: the click itself has to disable the button, or a second click could
    // start another attempt.
    QVERIFY(toolkit.isDisabled(Control::按钮_登录));
    QTRY_VERIFY(toolkit.isVisible(Control::外形框1));
    QCOMPARE(toolkit.text(Control::标签8), std::string("请用微信扫码"));
    // The panel is shown before its picture is set.
    QTRY_VERIFY(!fixture.control<QLabel>(Control::图片框1)->pixmap().isNull());
    // The address must be read while the panel is up, since the end of the login clears the
    // picture.
    const std::string address = decodeQr(shownPicture(fixture.control(Control::图片框1)));
    QVERIFY2(address.starts_with(fixture.url + "/qr/scan?code="), address.c_str());

    // The platform confirms after a few polls.
    QTRY_VERIFY(fixture.shop.requests("/auth/authorize_status").size() >= 3);
    // Three polls without a scan must leave the attempt running.
    QVERIFY(toolkit.isDisabled(Control::按钮_登录));
    scan(address);
    QVERIFY(fixture.waitForAccount());

    QCOMPARE(toolkit.text(Control::按钮_登录), std::string("已登录"));
    QVERIFY(!toolkit.isDisabled(Control::按钮_登录));
    QVERIFY(!toolkit.isVisible(Control::外形框1));
    QVERIFY(fixture.control<QLabel>(Control::图片框1)->pixmap().isNull());
    QVERIFY(fixture.dialogs.boxes().empty());

    // Start-up check, the login's user information, its check.
    const auto userInfo = fixture.shop.requests("/auth/get_user_info");
    QCOMPARE(userInfo.size(), size_t(3));
    // Index 1 is the login's own request, sent with the shop's session and region pairs in front
    // of the new key.
    const std::string sent = userInfo[1].header("Cookie");
    QVERIFY2(sent.starts_with("shop_session=") && sent.find("; shop_region=cn; pc_user_key=") != std::string::npos,
        sent.c_str());
    // 12 is the length of "pc_user_key=". The rest of the header is taken as the token, so the key
    // has to be the last pair: "...; pc_user_key=K" gives "K".
    const std::string token = sent.substr(sent.find("pc_user_key=") + 12);

    const std::string session = fixture.sessionCookie.get();
    QVERIFY(session.find("pc_user_key=" + token) != std::string::npos);
    QVERIFY2(session.find("; userInfo={\"app_id\":\"") != std::string::npos, session.c_str());
    QVERIFY(session.find("\"wx_nickname\":\"O\"Neil") != std::string::npos);
    // Stored protected: the file does not give the session away, the key opens it.
    const std::string file = support::readWholeFile(support::configIniPath(fixture.places.config)).value_or("");
    // An unreadable file arrives here as empty text and fails this check; the next one alone would
    // pass on it.
    QVERIFY(file.find("{secretbox}") != std::string::npos);
    QVERIFY(file.find(token) == std::string::npos);
    const std::string stored = account::readStoredCookie(fixture.places.config);
    QVERIFY(stored.find("\"wx_nickname\":\"O\"Neil 小明\",\"wx_avatar\"") != std::string::npos);
    // In the stored text the key closes the userInfo object, and app_id follows as a pair of its
    // own.
    QVERIFY(stored.find("\"pc_user_key\":\"" + token + "\"}; app_id=\"") != std::string::npos);
}

void LoginTest::finalStatusesEndTheAttempt_data()
{
    QTest::addColumn<int>("codeLifetime");
    QTest::addColumn<std::string>("scanSuffix");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("registrationOpened");

    // With a lifetime of 0 the code runs out by itself; the empty suffix makes the test skip the
    // scan.
    QTest::newRow("expired 9004") << 0 << std::string() << QStringLiteral("二维码已失效") << false;
    // 180 seconds is longer than the 30-second bound, so here the answer to the scan ends the
    // attempt and not the code's age.
    QTest::newRow("not registered 9001") << 180 << std::string("&unregistered=1")
                                         << QStringLiteral("请先到网站注册并绑定手机号，然后再来扫码登录") << true;
}

void LoginTest::finalStatusesEndTheAttempt()
{
    QFETCH(int, codeLifetime);
    QFETCH(std::string, scanSuffix);
    QFETCH(QString, message);
    QFETCH(bool, registrationOpened);

    demo::DemoShopSettings settings;
    settings.codeLifetime = std::chrono::seconds(codeLifetime);
    WindowFixture fixture(true, settings);
    fixture.window->account().setLoginTiming(quick);
    // The box opens while the test is waiting, so its answer has to be queued before the click.
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);

    QTest::mouseClick(fixture.control(Control::按钮_登录), Qt::LeftButton);
    QTRY_VERIFY(!fixture.shop.requests("/auth/authorize_status").empty());
    if (!scanSuffix.empty())
        scan(decodeQr(shownPicture(fixture.control(Control::图片框1))) + scanSuffix);
    QVERIFY(fixture.waitForAccount());

    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, message);
    QCOMPARE(fixture.dialogs.boxes()[0].flags, app::MessageBoxFlags::plain);
    QCOMPARE(fixture.dialogs.boxes()[0].caption, QStringLiteral("信息："));
    const std::vector<QString> registration {QString::fromStdString(fixture.url + "/index")};
    // Whole lists are compared: the expired row demands that no page was opened, the other row
    // exactly one.
    QCOMPARE(fixture.dialogs.openedUrls(), registrationOpened ? registration : std::vector<QString> {});

    app::WindowToolkit& toolkit = fixture.toolkit();
    QCOMPARE(toolkit.text(Control::按钮_登录), std::string("请登录"));
    QVERIFY(!toolkit.isDisabled(Control::按钮_登录));
    QVERIFY(!toolkit.isVisible(Control::外形框1));
    QVERIFY(fixture.control<QLabel>(Control::图片框1)->pixmap().isNull());
    QCOMPARE(fixture.sessionCookie.get(), std::string());
}

void LoginTest::platformGoneWhilePolling()
{
    WindowFixture fixture;
    // A short bound for the attempt; the user gets the button back when it is reached.
    fixture.window->account().setLoginTiming({std::chrono::milliseconds(50), std::chrono::milliseconds(1500)});
    QTest::mouseClick(fixture.control(Control::按钮_登录), Qt::LeftButton);
    QTRY_VERIFY(fixture.toolkit().isVisible(Control::外形框1));
    // The visible panel proves that the attempt is under way before the shop stops. Failed polls
    // must not open boxes of their own; the single box expected below is the one for the reached
    // bound.
    fixture.shop.stop();
    fixture.dialogs.answerNextBox(MessageBoxResult::ok);
    QVERIFY(fixture.waitForAccount());

    QCOMPARE(fixture.dialogs.boxes().size(), size_t(1));
    QCOMPARE(fixture.dialogs.boxes()[0].text, QStringLiteral("二维码已失效"));
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_登录));
    QVERIFY(!fixture.toolkit().isVisible(Control::外形框1));
}

void LoginTest::storedSessionIsCheckedAtStart_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("userIdGiven");
    QTest::addColumn<std::string>("caption");
    QTest::addColumn<bool>("accountMenu"); // 退出登录 instead of a login

    QTest::newRow("no config.ini") << false << true << std::string("请登录") << false;
    QTest::newRow("valid session") << true << true << std::string("已登录") << true;
    // A known session whose user has no id counts as not logged in.
    QTest::newRow("empty user_id") << true << false << std::string("请登录") << false;
}

void LoginTest::storedSessionIsCheckedAtStart()
{
    QFETCH(bool, stored);
    QFETCH(bool, userIdGiven);
    QFETCH(std::string, caption);
    QFETCH(bool, accountMenu);

    demo::DemoShopSettings settings;
    if (!userIdGiven)
        settings.user.userId = "";
    // With false the fixture leaves the creation step to the test, so the cookie can be stored
    // before the window looks for it.
    WindowFixture fixture(false, settings);
    const std::string session = "pc_user_key=" + fixture.shop.signIn();
    if (stored)
        QVERIFY(account::writeStoredCookie(fixture.places.config, session));
    fixture.dialogs.answerNextBox(MessageBoxResult::no); // no transcoder
    fixture.window->onMainWindowCreated();
    QVERIFY(fixture.waitForAccount());

    QCOMPARE(fixture.toolkit().text(Control::按钮_登录), caption);
    QVERIFY(!fixture.toolkit().isDisabled(Control::按钮_登录));
    auto* button = fixture.control<QPushButton>(Control::按钮_登录);
    QCOMPARE(button->menu() != nullptr, accountMenu);
    const auto requests = fixture.shop.requests("/auth/get_user_info");
    // The check asks the shop once even when nothing is stored; its Cookie header is then empty.
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests[0].header("Cookie"), stored ? session : std::string());
    if (!accountMenu)
        return;

    // 退出登录: the session goes from memory and from config.ini; the button logs in again.
    QCOMPARE(button->menu()->actions().size(), 1);
    QCOMPARE(button->menu()->actions()[0]->text(), QStringLiteral("退出登录"));
    button->menu()->actions()[0]->trigger();
    QCOMPARE(fixture.toolkit().text(Control::按钮_登录), std::string("请登录"));
    QVERIFY(button->menu() == nullptr);
    QVERIFY(fixture.sessionCookie.get().empty());
    // Read both ways: through the cookie reader, and as the raw ini value, which shows that the
    // entry itself is empty and not merely unreadable.
    QCOMPARE(account::readStoredCookie(fixture.places.config), std::string());
    QCOMPARE(support::readIniValue(support::configIniPath(fixture.places.config), "账号", "cookie"), std::string());
}

// The moc file is included after this because the Q_OBJECT class is defined in a .cpp file, and
// its generated code needs that definition above it.
QTEST_MAIN(LoginTest)
#include "LoginTest.moc"
