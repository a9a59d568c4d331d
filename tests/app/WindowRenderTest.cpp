/*
 * Draws the main window with sample lessons to a PNG and checks its size and two button colours,
 * then checks that the fonts of its controls have Chinese glyphs. Both cases read pixels from
 * images in memory: the window's comes from grab(), the characters' from draw(), which paints them
 * with a control's own font.
 */
#include "app/WindowFixture.h"

#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <QTest>

using namespace mirevan;
using app::Control;
using app::LessonColumn;
using app::WindowToolkit;

Q_DECLARE_METATYPE(mirevan::app::Control)

class WindowRenderTest : public QObject
{
    Q_OBJECT

private slots:
    void rendersTheWindowToPng();
    void chineseTextIsDrawnAsGlyphs_data();
    void chineseTextIsDrawnAsGlyphs();

private:
    // Size, colours and position are the same for each call, so two images differ only if the
    // glyphs do.
    static QImage draw(const QFont& font, const QString& text)
    {
        QImage image(48, 48, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(image.rect(), Qt::AlignCenter, text);
        return image;
    }
};

void WindowRenderTest::rendersTheWindowToPng()
{
    WindowFixture fixture;
    WindowToolkit& toolkit = fixture.toolkit();
    const char* titles[] = {"第1课：认识图形", "第2课：数一数", "第3课：比大小"};
    for (int i = 0; i < 3; ++i) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, LessonColumn::lectureTime, "2024-09-0" + std::to_string(i + 1) + " 19:00:00");
        toolkit.setCell(row, LessonColumn::link, "https://media.test/lesson" + std::to_string(i + 1) + ".m3u8");
        toolkit.setCell(row, LessonColumn::fileName, titles[i]);
    }
    toolkit.setCell(0, LessonColumn::duration, "00:42:10.00");
    toolkit.setCell(0, LessonColumn::progress, "100%");
    toolkit.setCell(0, LessonColumn::status, "转码完成");
    toolkit.setText(Control::标签1, "共3节课");

    // Renders the widget into a pixmap, so other windows on the screen can't cover it.
    const QImage image = fixture.window->grab().toImage();
    QCOMPARE(image.size(), QSize(798, 597));
    // Also true if the directory is already there.
    QVERIFY(QDir().mkpath(QStringLiteral(MIREVAN_SCREENSHOT_DIR)));
    const QString path = QStringLiteral(MIREVAN_SCREENSHOT_DIR "/main-window.png");
    QVERIFY(image.save(path));
    qInfo("window rendered to %s", qPrintable(path));

    // The two flat buttons show their colours where the form puts them.
    QCOMPARE(image.pixelColor(531 + 2, 530 + 2), QColor(88, 48, 224));
    QCOMPARE(image.pixelColor(677 + 2, 530 + 2), QColor(229, 107, 104));
}

void WindowRenderTest::chineseTextIsDrawnAsGlyphs_data()
{
    // Two controls, so that both the default font and the one set for the flat buttons are tested.
    QTest::addColumn<Control>("control");
    QTest::newRow("default font") << Control::透明标签_当前下载路径;
    QTest::newRow("flat button font") << Control::按钮_下载;
}

void WindowRenderTest::chineseTextIsDrawnAsGlyphs()
{
    QFETCH(Control, control);
    WindowFixture fixture;
    const QFont font = fixture.control(control)->font();

    // Without a CJK font every character comes out as the same box.
    const QImage first = draw(font, QStringLiteral("登"));
    const QImage second = draw(font, QStringLiteral("录"));
    const QImage missing = draw(font, QString(QChar(0xE000))); // a private-use character: no glyph
    // All three are needed: if the font lacked only 录, the first two would still differ, but the
    // second would equal the missing glyph.
    QVERIFY(first != second);
    QVERIFY(first != missing);
    QVERIFY(second != missing);
}

QTEST_MAIN(WindowRenderTest)
#include "WindowRenderTest.moc"
