/*
 * Shows the lessons in a six-column table and turns files dragged onto it into a signal. One
 * column table sets captions, widths and alignment, and appendRow reuses it so that cells align
 * like their headers. The drag handlers share one filter for local files: enter and move decide
 * whether a drop is possible, and the drop emits filesDropped with the paths.
 */
#include "app/LessonListView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QUrl>

#include <array>

namespace mirevan::app {

namespace {

struct Column
{
    const char* header;
    int width;
    Qt::Alignment alignment;
};

// Indexed by column number, so the order here is the order on screen. The widths add up to 750,
// within the 757 that MainWindow gives the list.
const std::array<Column, LessonListView::lessonColumnCount> columns {{
    {"讲解时间", 150, Qt::AlignLeft},
    {"M3U8地址", 90, Qt::AlignLeft},
    {"文件名称", 280, Qt::AlignLeft},
    {"时长", 80, Qt::AlignHCenter},
    {"进度", 50, Qt::AlignHCenter},
    {"状态", 100, Qt::AlignHCenter},
}};

// Null data or a drag without local files gives an empty list; a file dragged together with a web
// link gives one path.
QStringList localFiles(const QMimeData* data)
{
    QStringList paths;
    if (data == nullptr)
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

} // namespace

LessonListView::LessonListView(QWidget* parent)
    : QTreeWidget(parent)
{
    setColumnCount(lessonColumnCount);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setDragDropMode(QAbstractItemView::DropOnly);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);

    QTreeWidgetItem* headerItem = this->headerItem();
    for (int i = 0; i < lessonColumnCount; ++i) {
        headerItem->setText(i, QString::fromUtf8(columns[i].header));
        headerItem->setTextAlignment(i, columns[i].alignment | Qt::AlignVCenter);
        setColumnWidth(i, columns[i].width);
    }
}

int LessonListView::appendRow()
{
    auto* item = new QTreeWidgetItem(this);
    for (int i = 0; i < lessonColumnCount; ++i)
        item->setTextAlignment(i, columns[i].alignment | Qt::AlignVCenter);
    // The new item is the last one, so with three rows before it this returns 3.
    return topLevelItemCount() - 1;
}

void LessonListView::dragEnterEvent(QDragEnterEvent* event)
{
    if (localFiles(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void LessonListView::dragMoveEvent(QDragMoveEvent* event)
{
    if (localFiles(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

// The base class is not called, so QTreeWidget adds no rows of its own for a drop.
void LessonListView::dropEvent(QDropEvent* event)
{
    const QStringList paths = localFiles(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit filesDropped(paths);
}

} // namespace mirevan::app
