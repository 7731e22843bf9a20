/*
 * Gives the application handle its clock from the private store's now().
 */
#include "skill_monitor/app_handle.hpp"

#include "skill_monitor/private_store.hpp"

namespace skill_monitor {

std::int64_t AppHandle::now() const { return skill_monitor::now(); }

}  // namespace skill_monitor
