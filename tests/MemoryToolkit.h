/*
 * Stands in for the window toolkit in tests: setters store values in maps keyed by control,
 * getters read them back, and calls that would need a real window do nothing or return a fixed
 * answer. One mutex guards the stored state. A test queues answers with answerNextBox before the
 * code under test calls messageBox, and afterwards checks boxes and row. waitProcessingEvents
 * polls its condition instead of handling events.
 */
#pragma once

#include "support/WindowToolkit.h"

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The window toolkit kept in memory, for logic tests that need no window: control texts and
// states, the lesson list's cells, and message boxes answered from a script and recorded. Safe to
// call from several threads. The real toolkit is tested with real widgets in tests/app.
class MemoryToolkit : public WindowToolkit
{
    // Runs function under the mutex and returns its result; the getters' lambdas return copies, so
    // no reference outlives the lock. The mutex is not recursive, so function must not call
    // another method that locks.
    template<typename Function>
    auto locked(Function function) -> decltype(function())
    {
        std::lock_guard lock(mutex_);
        return function();
    }

public:
    struct Box
    {
        std::string text;
        int flags;
        std::string caption;
    };

    void answerNextBox(int answer)
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(answer);
    }
    std::vector<Box> boxes() const
    {
        // Locks directly, since locked is not const and cannot be called from here.
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::string> row(int index) const
    {
        std::lock_guard lock(mutex_);
        return index >= 0 && index < static_cast<int>(rows_.size()) ? rows_[static_cast<size_t>(index)]
                                                                    : std::vector<std::string>();
    }

    using WindowToolkit::messageBox;

    void setVisible(Control control, bool visible) override
    {
        locked([&] { visible_[control] = visible; });
    }
    bool isVisible(Control control) override
    {
        // A control that was never set reads as false. The lookup then inserts an entry, so even
        // this read changes the map and needs the lock.
        return locked([&] { return visible_[control]; });
    }
    void setDisabled(Control control, bool disabled) override
    {
        locked([&] { disabled_[control] = disabled; });
    }
    bool isDisabled(Control control) override
    {
        return locked([&] { return disabled_[control]; });
    }
    void setText(Control control, const std::string& text) override
    {
        locked([&] { texts_[control] = text; });
    }
    std::string text(Control control) override
    {
        return locked([&] { return texts_[control]; });
    }
    void setPicture(Control, const std::vector<unsigned char>&) override { }
    void setChecked(Control control, bool checked) override
    {
        locked([&] { checked_[control] = checked; });
    }
    bool isChecked(Control control) override
    {
        return locked([&] { return checked_[control]; });
    }
    void setSelectedIndex(Control control, int index) override
    {
        locked([&] { selected_[control] = index; });
    }
    int selectedIndex(Control control) override
    {
        return locked([&] { return selected_.count(control) ? selected_[control] : 0; });
    }

    void deleteAllRows() override
    {
        locked([&] { rows_.clear(); });
    }
    int appendRow() override
    {
        return locked([&] {
            // A new row has six empty cells, the width that setCell and cell check columns
            // against. The returned index is that of the new last row: 0 for the first.
            rows_.emplace_back(6);
            return static_cast<int>(rows_.size()) - 1;
        });
    }
    void setCell(int row, int column, const std::string& text) override
    {
        locked([&] {
            // A position outside the table is ignored here and reads as empty text in cell.
            if (row >= 0 && row < static_cast<int>(rows_.size()) && column >= 0 && column < 6)
                rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
        });
    }
    std::string cell(int row, int column) override
    {
        return locked([&] {
            if (row >= 0 && row < static_cast<int>(rows_.size()) && column >= 0 && column < 6)
                return rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
            return std::string();
        });
    }
    int rowCount() override
    {
        return locked([&] { return static_cast<int>(rows_.size()); });
    }
    int selectedRow() override { return -1; }
    void scrollToRow(int) override { }

    int messageBox(const std::string& text, int flags, const std::string& caption) override
    {
        return locked([&] {
            // The box is recorded before the script is consulted, so an unexpected one still shows
            // in boxes. The exception then fails loudly instead of inventing an answer, and the
            // lock is released as it leaves.
            boxes_.push_back({text, flags, caption});
            if (answers_.empty())
                throw std::logic_error("unexpected message box: " + text);
            const int answer = answers_.front();
            answers_.pop_front();
            return answer;
        });
    }
    int popupMenu(WindowMenu) override { return -1; }
    std::string browseForFolder(const std::string&) override { return {}; }
    void setClipboardText(const std::string&) override { }
    void setDropHandler(Control, DropHandler) override { }
    void pumpPendingInput() override { }
    void processPendingEvents() override { }
    void update() override { }
    void waitProcessingEvents(
        const std::function<bool()>& finished, std::optional<std::chrono::milliseconds> timeout = std::nullopt) override
    {
        const auto start = std::chrono::steady_clock::now();
        // finished runs without the lock, because it may call this toolkit. It is tested before
        // the time, so it runs at least once, even with a timeout of 0.
        while (!finished() && (!timeout || std::chrono::steady_clock::now() - start < *timeout))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Nothing to wake: the waiting loop looks again about every millisecond.
    void wakeWaiters() override { }

private:
    mutable std::mutex mutex_;
    std::map<Control, bool> visible_;
    std::map<Control, bool> disabled_;
    std::map<Control, std::string> texts_;
    std::map<Control, bool> checked_;
    std::map<Control, int> selected_;
    std::vector<std::vector<std::string>> rows_;
    std::deque<int> answers_;
    std::vector<Box> boxes_;
};
