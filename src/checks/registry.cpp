#include "checks/check.h"

namespace dbsage::checks {

// The one ordered list of checks; findings of a run come in this order.
Registry Default() {
  return Registry(std::vector<std::shared_ptr<const Check>>{});
}

} // namespace dbsage::checks
