#pragma once

#include <QStringList>
#include <QTreeWidget>

namespace mirevan::app {

// The lesson list: a six-column report view whose rows are only appended or all deleted.
// Files dropped onto it are announced with their local paths.
class LessonListView : public QTreeWidget
{
    Q_OBJECT

public:
    static constexpr int lessonColumnCount = 6;

    explicit LessonListView(QWidget* parent);

    // Appends a row of empty cells and returns its index.
    int appendRow();

signals:
    void filesDropped(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

} // namespace mirevan::app
