#pragma once

#include "catalogue/GradeCatalogue.h"
#include "support/BackgroundJob.h"
#include "support/ShopProfile.h"

namespace mirevan::app {

class WindowToolkit;

// The catalogue button: lists the lessons of the checked grade's course package, fetched on a
// thread of its own, and counts them in the status label.
class CataloguePresenter final : public catalogue::CatalogueObserver
{
public:
    CataloguePresenter(WindowToolkit& toolkit, support::Waiter& waiter, const support::ShopProfile& shop,
        const account::SessionCookie& cookie);

    // The click handler of the catalogue button.
    void startCatalogueFetch();
    bool busy() const { return job_.running(); }

    // From the fetch's thread.
    void onPage(const std::vector<catalogue::CatalogueLesson>& lessons) override;

private:
    WindowToolkit& toolkit_;
    const support::ShopProfile& shop_;
    const account::SessionCookie& cookie_;
    int grade_ = 0; // of the fetch under way, 1 to 6
    support::BackgroundJob job_; // last: it ends before what it uses
};

} // namespace mirevan::app
