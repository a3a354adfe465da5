// The one compiled copy of the JSON templates that the project's
// nlohmann/json.hpp declares extern.
#include <nlohmann/json.hpp>

VIRELANT_JSON_TEMPLATES(, std::map)
VIRELANT_JSON_TEMPLATES(, nlohmann::ordered_map)
