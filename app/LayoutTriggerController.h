#pragma once
// The layout triggers of the preferences window: for each of seven moments (camera connected,
// card inserted, capture, browse, adjust, export, launch) the window layout that is applied
// then, or none. The layouts are those of a layout handler; the choices are kept in the user
// defaults by layout name, since a layout's id is only its place in this run's list and
// changes as layout files come and go.
//
// Main thread only, like the window that asks.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CLayoutHandler;

/// The supplier of layouts and of the layout each trigger applies.
class ILayoutTriggerController {
public:
    /// Trigger numbers: 0 camera, 1 card, 2 capture, 3 browse, 4 adjustment, 5 export, 6 launch.
    static constexpr int32_t kTriggerCount = 7;
    /// The id of "no layout" (the trigger changes nothing).
    static constexpr int32_t kNoLayout = -1;

    virtual ~ILayoutTriggerController();
    /// (name, id) of every layout, in menu order.
    virtual std::vector<std::pair<std::string, int32_t>> layoutMenu() = 0;
    /// The layout id of the trigger; kNoLayout when it has none.
    virtual int32_t triggerID(int32_t trigger) = 0;
    virtual void setTriggerID(int32_t layoutId, int32_t trigger) = 0;
};

/// The triggers over the layouts of a handler (not owned; it outlives the controller and its
/// list is built by the owner). The choices live in the user default "LayoutTriggers", a
/// dictionary from the trigger number as text to the layout's name.
class CLayoutTriggerController : public ILayoutTriggerController {
public:
    static constexpr const char* kLayoutTriggersKey = "LayoutTriggers";

    explicit CLayoutTriggerController(CLayoutHandler& handler) : handler_(handler) {}

    std::vector<std::pair<std::string, int32_t>> layoutMenu() override;
    /// The id of the layout named for the trigger; kNoLayout for a trigger out of range, none
    /// chosen, or a layout no longer in the list.
    int32_t triggerID(int32_t trigger) override;
    /// Stores the layout's name for the trigger; an id not in the list (kNoLayout among
    /// them) clears the choice. A trigger out of range changes nothing.
    void setTriggerID(int32_t layoutId, int32_t trigger) override;

private:
    CLayoutHandler& handler_;
};
