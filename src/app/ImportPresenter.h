#pragma once

#include "support/BackgroundJob.h"

#include <string>
#include <vector>

namespace mirevan::app {

class WindowToolkit;

// Fills the lesson list from a dropped link-list file: the list is emptied first, every lesson
// of the file becomes a row (serial number, link, cleaned file name), and a message tells success
// or the expected format. Several files dropped at once name no one file and import nothing. The
// file is read on a thread of its own and the rows go in a few hundred at a time, so that a list
// of many lessons never holds the window; the download button waits meanwhile.
class ImportPresenter
{
public:
    ImportPresenter(WindowToolkit& toolkit, support::Waiter& waiter);

    // The drop handler of the lesson list; a drop while an import runs is ignored.
    void importLinkFile(const std::vector<std::string>& paths);
    bool busy() const { return job_.running(); }

private:
    WindowToolkit& toolkit_;
    support::BackgroundJob job_; // last: it ends before what it uses
};

} // namespace mirevan::app
