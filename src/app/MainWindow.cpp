/*
 * Builds the program's window at fixed positions, wires its controls to the presenters and decides
 * what closing it does. The constructor creates the helpers and presenters first, then the
 * widgets, menus and descriptions; onMainWindowCreated has to follow to apply the skin, load the
 * stored cookie and accept dropped files. Clicks, keys and tray actions are passed on to the
 * presenters, while the map controls_ ties each Control name to its widget. A close goes through
 * closeEvent, which may refuse it, hide the window in the tray, or stop the batch and end the
 * program.
 */
#include "app/MainWindow.h"

#include "account/SessionCookie.h"
#include "account/StoredCookie.h"
#include "app/AccountPresenter.h"
#include "app/BatchPresenter.h"
#include "app/BatchTray.h"
#include "app/CataloguePresenter.h"
#include "app/DesktopNotices.h"
#include "app/Dialogs.h"
#include "app/ImportPresenter.h"
#include "app/InstallPrompts.h"
#include "app/LessonListCommands.h"
#include "app/LessonListView.h"
#include "app/SettingsDialog.h"
#include "app/WindowToolkit.h"
#include "app/WindowWaiter.h"
#include "support/IniFile.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>

namespace mirevan::app {

namespace {

// Colours of a flat colour button in its three states.
struct FlatColours
{
    QColor normal;
    QColor hover;
    QColor pressed;
};

// Each colour enters the style sheet as #rrggbb, so QColor(88, 48, 224) becomes #5830e0. The sheet
// is set on the button itself and so wins over the application's skin for the properties it names.
void makeFlat(QPushButton* button, const FlatColours& colours)
{
    // Without "border: none" Qt paints neither :hover nor the right :pressed colour.
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; background-color: %1; }"
                                         "QPushButton:hover { background-color: %2; }"
                                         "QPushButton:pressed { background-color: %3; }")
                              .arg(colours.normal.name(), colours.hover.name(), colours.pressed.name()));
    QFont font;
    // The face the layout was made for, then a simplified-Chinese face that Linux has.
    font.setFamilies({QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC")});
    // Sized in pixels, like the button's geometry, so that the caption keeps its proportion to the
    // button whatever the font DPI.
    font.setPixelSize(15);
    font.setWeight(QFont::Normal);
    button->setFont(font);
}

void setTextColour(QLabel* label, const QColor& colour)
{
    // palette() returns a const reference, so a copy is changed and set back; the label's other
    // colours stay as they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

} // namespace

// Members are initialised in the order the header declares them, so the toolkit, waiter and tray
// exist before the presenters that receive them. The tray's lambdas use batch_, which is created
// after the tray: this works because they look it up through `this` when an action is chosen, not
// when they are made. No control exists yet at this stage; controls_ stays empty until
// buildControls runs in the body.
MainWindow::MainWindow(support::FilePlaces places, const support::ShopProfile& shop,
    account::SessionCookie& sessionCookie, Dialogs& dialogs, support::TaskPool& pool, std::function<void()> endProgram)
    : places_(std::move(places))
    , shop_(shop)
    , sessionCookie_(sessionCookie)
    , dialogs_(dialogs)
    , endProgram_(std::move(endProgram))
    , contextMenu_(QStringLiteral("C"), this)
    , toolkit_(std::make_unique<WindowToolkit>(*this))
    , waiter_(std::make_unique<WindowWaiter>(*this))
    , notices_(std::make_unique<DesktopNotices>(*this))
    , tray_(std::make_unique<BatchTray>(QIcon(QStringLiteral(":/mirevan/icon.png")),
          BatchTray::Actions {.showWindow = [this] { showFromTray(); },
              .stopBatch = [this] { batch_->stopBatch(); },
              .quit = [this] { quit(); }}))
    , batch_(std::make_unique<BatchPresenter>(
          *toolkit_, pool, *waiter_, shop_, places_, installPrompts(*toolkit_, this), *tray_))
    , account_(std::make_unique<AccountPresenter>(*toolkit_, *waiter_, shop_, sessionCookie_, places_.config))
    , catalogue_(std::make_unique<CataloguePresenter>(*toolkit_, *waiter_, shop_, sessionCookie_))
    , import_(std::make_unique<ImportPresenter>(*toolkit_, *waiter_))
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Mirevan"));
    setWindowIcon(QIcon(QStringLiteral(":/mirevan/icon.png")));
    // The controls have absolute positions and no layout moves them, so the window must keep this
    // size.
    setFixedSize(798, 597);
    move(50, 50);
    buildControls();

    // The order matters: the code below takes 打开下载目录 as the last item, and the menu handler
    // enables or disables positions 3 and 4, counted from 0, which are 清空列表 and 重新下载. An item
    // inserted before them would shift other entries into those places.
    for (const char* item : {"复制M3U8地址", "复制文件名称", "复制时长", "清空列表", "重新下载", "打开下载目录"})
        contextMenu_.addAction(QString::fromUtf8(item));
    // Shown beside the item; the window's own shortcut does the work.
    contextMenu_.actions().back()->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // Keeps the action from claiming Ctrl+O across the window, where describeControls binds the
    // same keys to a QShortcut; Qt treats keys with two active owners as ambiguous.
    contextMenu_.actions().back()->setShortcutContext(Qt::WidgetShortcut);
    connect(lessonList_, &QWidget::customContextMenuRequested, this, [this] {
        // 清空列表 and 重新下载 would change the batch in progress.
        const QList<QAction*> items = contextMenu_.actions();
        items[3]->setEnabled(!batch_->running());
        items[4]->setEnabled(!batch_->running());
        showListMenu(toolkit(),
            {.redownload = [this] { batch_->onRedownloadClicked(); },
                .openDownloadDirectory = [this] { batch_->openDownloadDirectory(); }});
    });
    connect(lessonList_, &QTreeWidget::itemDoubleClicked, this,
        [this](QTreeWidgetItem* item) { batch_->onRowDoubleClicked(lessonList_->indexOfTopLevelItem(item)); });

    accountMenu_.addAction(QStringLiteral("退出登录"), this, [this] { account_->logOut(); });
    describeControls();
}

// Defined here, where the presenters are complete types, because the header only declares them and
// unique_ptr needs the full type to delete. Members go in reverse order of declaration, so the
// presenters end before the tray, waiter and toolkit. The child widgets go last, in the QWidget
// base destructor.
MainWindow::~MainWindow() = default;

void MainWindow::buildControls()
{
    // Returns the widget with its own type, so that callers can go on with calls such as
    // setScaledContents. The geometry is relative to the widget's parent, and entering the widget
    // in controls_ is what makes control() find it.
    const auto add = [this]<typename Widget>(Control name, QRect geometry, Widget* widget) {
        widget->setObjectName(QString::fromUtf8(controlName(name)));
        widget->setGeometry(geometry);
        controls_[name] = widget;
        return widget;
    };

    auto* loginRow = add(Control::分组框2, {19, 13, 757, 37}, new QGroupBox(this));
    auto* loginButton = add(Control::按钮_登录, {13, 10, 80, 24}, new QPushButton(QStringLiteral("登录"), loginRow));
    connect(loginButton, &QPushButton::clicked, this, [this] { account_->onLoginClicked(); });
    auto* grades = new QButtonGroup(this);
    const struct
    {
        Control control;
        int left;
        const char* text;
    } gradeButtons[]
        = {{Control::单选框1, 110, "一年级"}, {Control::单选框2, 202, "二年级"}, {Control::单选框3, 286, "三年级"},
            {Control::单选框4, 378, "四年级"}, {Control::单选框5, 462, "五年级"}, {Control::单选框6, 553, "六年级"}};
    // Positions count from the row's corner: the first grade at 110 in a row that starts at 19
    // appears at 129 in the window.
    for (const auto& button : gradeButtons) {
        grades->addButton(
            add(button.control, {button.left, 10, 64, 24}, new QRadioButton(QString::fromUtf8(button.text), loginRow)));
    }
    // An exclusive group can't be cleared by clicking, so with one button checked from the start
    // there is a chosen grade at any time.
    grades->buttons().constFirst()->setChecked(true);
    auto* fetchButton
        = add(Control::按钮_获取, {662, 10, 80, 24}, new QPushButton(QStringLiteral("获取课程"), loginRow));
    connect(fetchButton, &QPushButton::clicked, this, [this] { catalogue_->startCatalogueFetch(); });

    lessonList_ = add(Control::超级列表框_主页, {19, 64, 757, 424}, new LessonListView(this));

    // Created after the list, so the QR panel lies above it.
    auto* qrPanel = add(Control::外形框1, {308, 129, 176, 200}, new QFrame(this));
    qrPanel->setFrameShape(QFrame::Box);
    // Without a background of its own the panel would let the lesson list show through.
    qrPanel->setAutoFillBackground(true);
    qrPanel->hide();
    add(Control::图片框1, {11, 8, 150, 150}, new QLabel(qrPanel))->setScaledContents(true);
    setTextColour(add(Control::标签8, {33, 163, 107, 24}, new QLabel(qrPanel)), QColor(0, 0, 255));

    auto* statusRow = add(Control::分组框1, {20, 490, 757, 33}, new QGroupBox(this));
    // Wide enough for a batch's progress, its right edge where the lesson count always was.
    auto* statusLabel = add(Control::标签1, {305, 8, 444, 24}, new QLabel(statusRow));
    // Text grows leftwards from 305 + 444 = 749. The settings label ends at 76 + 220 = 296, so the
    // two labels don't overlap even when both are full.
    statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextColour(statusLabel, QColor(0, 0, 0));

    // 设置 at the status line's left, and what a batch runs with beside it.
    auto* settingsButton = add(Control::按钮_设置, {8, 5, 60, 24}, new QPushButton(QStringLiteral("设置"), statusRow));
    connect(settingsButton, &QPushButton::clicked, this, &MainWindow::openSettings);
    setTextColour(add(Control::标签_设置, {76, 8, 220, 24}, new QLabel(statusRow)), QColor(0, 0, 0));

    // Wider and taller than the form's 80×16, which cut its last glyph and its descenders.
    add(Control::透明标签_当前下载路径, {24, 535, 88, 18}, new QLabel(QStringLiteral("当前下载目录："), this));
    // Stays empty until onMainWindowCreated puts the download directory in.
    add(Control::编辑框_下载路径, {113, 534, 391, 20}, new QLineEdit(this));

    auto* chooseButton = add(Control::按钮_路径, {531, 530, 85, 28}, new QPushButton(QStringLiteral("保存目录"), this));
    makeFlat(chooseButton, {QColor(88, 48, 224), QColor(118, 85, 230), QColor(90, 49, 176)});
    connect(chooseButton, &QPushButton::clicked, this, &MainWindow::chooseDownloadDirectory);
    auto* downloadButton
        = add(Control::按钮_下载, {677, 530, 85, 28}, new QPushButton(QStringLiteral("下载课程"), this));
    makeFlat(downloadButton, {QColor(229, 107, 104), QColor(235, 128, 125), QColor(223, 88, 85)});
    connect(downloadButton, &QPushButton::clicked, this, [this] { batch_->onDownloadClicked(); });
}

// Needs buildControls to have run: controls_.at throws std::out_of_range for a name that was not
// added, so a control must be built there before it is entered in either table here.
void MainWindow::describeControls()
{
    // What a screen reader says for each control, and the keys of the main actions, told in the
    // tooltips too.
    const struct
    {
        Control control;
        const char* name;
        const char* description;
    } described[] = {
        {Control::分组框2, "账号与年级", ""},
        {Control::按钮_登录, "登录", "用微信扫码登录；已登录时可退出登录"},
        {Control::单选框1, "一年级", "获取课程的年级"},
        {Control::单选框2, "二年级", "获取课程的年级"},
        {Control::单选框3, "三年级", "获取课程的年级"},
        {Control::单选框4, "四年级", "获取课程的年级"},
        {Control::单选框5, "五年级", "获取课程的年级"},
        {Control::单选框6, "六年级", "获取课程的年级"},
        {Control::按钮_获取, "获取课程", "列出所选年级的课程"},
        {Control::超级列表框_主页, "课程列表", "要下载的课程；可拖入 M3U8地址----文件名称 的文本文件"},
        {Control::外形框1, "登录二维码", ""},
        {Control::图片框1, "登录二维码", "用微信扫描这个二维码登录"},
        {Control::标签8, "扫码提示", ""},
        {Control::分组框1, "状态栏", ""},
        {Control::标签1, "状态", "获取与下载的进度"},
        {Control::按钮_设置, "设置", "同时下载、限速、阻止休眠等"},
        {Control::标签_设置, "下载设置", "下载时生效的限速与阻止休眠"},
        {Control::透明标签_当前下载路径, "当前下载目录", ""},
        {Control::编辑框_下载路径, "当前下载目录", "课程视频保存到这里"},
        {Control::按钮_路径, "选择下载目录", "选择课程视频保存的目录"},
        {Control::按钮_下载, "下载课程", "下载列表中的课程；下载时点击停止"},
    };
    for (const auto& entry : described) {
        QWidget* widget = controls_.at(entry.control);
        widget->setAccessibleName(QString::fromUtf8(entry.name));
        widget->setAccessibleDescription(QString::fromUtf8(entry.description));
    }
    // Ties the caption to the path field, so that assistive tools can present it as the field's
    // label.
    qobject_cast<QLabel*>(controls_.at(Control::透明标签_当前下载路径))
        ->setBuddy(controls_.at(Control::编辑框_下载路径));

    const struct
    {
        Control button;
        QKeySequence keys;
        const char* toolTip;
    } shortcuts[] = {
        {Control::按钮_获取, QKeySequence(Qt::CTRL | Qt::Key_R), "获取课程"},
        {Control::按钮_下载, QKeySequence(Qt::CTRL | Qt::Key_D), "下载课程 / 停止下载"},
        {Control::按钮_路径, QKeySequence(Qt::CTRL | Qt::Key_S), "选择下载目录"},
        {Control::按钮_设置, QKeySequence(Qt::CTRL | Qt::Key_Comma), "设置"},
    };
    for (const auto& entry : shortcuts) {
        auto* button = qobject_cast<QPushButton*>(controls_.at(entry.button));
        // A shortcut of the window's, not the button's: a new caption would drop the button's.
        auto* shortcut = new QShortcut(entry.keys, this);
        // Going through click() gives the key the same path as the mouse, so the handlers
        // connected in buildControls serve both.
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
        // Gives, for example, "获取课程 (Ctrl+R)"; NativeText writes the keys the way the platform
        // does.
        button->setToolTip(QString::fromUtf8(entry.toolTip) + QStringLiteral(" (")
            + entry.keys.toString(QKeySequence::NativeText) + QLatin1Char(')'));
    }
    // No button stands for this action, so the shortcut calls the presenter directly.
    auto* openFolder = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    connect(openFolder, &QShortcut::activated, this, [this] { batch_->openDownloadDirectory(); });
}

// Lightness runs from 0 to 255, so 128 splits it in the middle: a window colour of #353535 has 53
// and counts as dark, #efefef has 239 and counts as light.
void MainWindow::attachSkin()
{
    // On a dark desktop the dark skin, and the texts in the desktop's colours.
    const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
    QFile skin(dark ? QStringLiteral(":/mirevan/skin-dark.qss") : QStringLiteral(":/mirevan/skin.qss"));
    // If the resource can't be opened, the application keeps its default look.
    if (skin.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));
    // buildControls gave these labels fixed black and blue, which would be hard to read on a dark
    // background. The controls must therefore exist before this method runs.
    if (dark) {
        const QColor text = QApplication::palette().color(QPalette::WindowText);
        setTextColour(qobject_cast<QLabel*>(controls_.at(Control::标签1)), text);
        setTextColour(qobject_cast<QLabel*>(controls_.at(Control::标签_设置)), text);
        setTextColour(qobject_cast<QLabel*>(controls_.at(Control::标签8)), QColor(110, 168, 255));
    }
    // Chinese text in simplified-Chinese glyph shapes whatever the locale picks as fallback.
    QFont font = QApplication::font();
    if (!font.families().contains(QStringLiteral("Noto Sans CJK SC"))) {
        // The desktop's face stays first, so the added one serves for the glyphs it lacks. A font
        // that already names the added face is left alone.
        font.setFamilies({font.family(), QStringLiteral("Noto Sans CJK SC")});
        QApplication::setFont(font);
    }
}

// Call once, after the constructor. The drop handler is installed last, so files dropped before
// that have no listener.
void MainWindow::onMainWindowCreated()
{
    attachSkin();
    // Filled before anything is asked: the first question comes over a complete window.
    toolkit().setText(Control::编辑框_下载路径, places_.downloads);
    // account_ was given this same cookie object, so the stored cookie goes in before the session
    // check starts.
    sessionCookie_.set(account::readStoredCookie(places_.config));
    // Off the window's thread: without a network the answer takes its time-out.
    account_->checkSessionAtStart();
    convert::ensureTranscoder(shop_, places_.data, installPrompts(toolkit(), this));
    toolkit().setDropHandler(Control::超级列表框_主页, [this](const std::vector<std::string>& paths) {
        // A new list would take the rows the batch reports to.
        if (batch_->running())
            toolkit().messageBox("正在下载课程，停止下载后才能导入新的列表", MessageBoxFlags::information);
        else
            import_->importLinkFile(paths);
    });
}

// Reads the settings anew each time the dialog opens. Cancelling writes nothing, and a failed
// write is reported with the path of the file concerned.
void MainWindow::openSettings()
{
    SettingsDialog dialog(convert::configuredUserSettings(places_.config), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (!convert::writeUserSettings(places_.config, dialog.settings()))
        toolkit().messageBox("无法保存设置：" + support::configIniPath(places_.config), MessageBoxFlags::error);
}

// An empty result means that no folder was picked, and the old path stays. Only the text field
// changes; places_.downloads keeps the value it started with.
void MainWindow::chooseDownloadDirectory()
{
    const std::string folder = toolkit().browseForFolder("请选择目录");
    if (!folder.empty())
        toolkit().setText(Control::编辑框_下载路径, folder);
}

void MainWindow::quit()
{
    // Set before close(), because closeEvent runs inside that call and reads the flag to skip its
    // question.
    quitting_ = true;
    close();
}

void MainWindow::hideToTray()
{
    hide();
    tray_->setWindowHidden(true);
}

void MainWindow::showFromTray()
{
    tray_->setWindowHidden(false);
    // showNormal also restores a minimised window; raise and activateWindow then bring it in front
    // of others and give it the focus.
    showNormal();
    raise();
    activateWindow();
}

// Asks only while a batch runs and quit() was not called; otherwise the close goes straight
// through. The question is told whether a tray is available, since hiding the window there needs
// one.
void MainWindow::closeEvent(QCloseEvent* event)
{
    // A stray close must not end an evening's batch.
    if (!quitting_ && batch_->running()) {
        switch (batch_->askBeforeClose(BatchTray::available())) {
        case CloseAnswer::keepGoing:
            event->ignore();
            return;
        case CloseAnswer::toTray:
            event->ignore();
            hideToTray();
            return;
        case CloseAnswer::stopAndQuit:
            // Leaves the switch and goes on to the accepted close below, where
            // onMainWindowDestroyed stops the batch.
            break;
        }
    }
    event->accept();
    onMainWindowDestroyed();
}

// Called from closeEvent, so the window object and its members still exist here. The batch is
// stopped before endProgram_ runs, since that callback ends the program.
void MainWindow::onMainWindowDestroyed()
{
    batch_->stopForExit();
    // After a quit from the tray the window is still marked as hidden; this clears the mark.
    tray_->setWindowHidden(false);
    // An empty std::function would throw std::bad_function_call when called.
    if (endProgram_)
        endProgram_();
}

} // namespace mirevan::app
