/*
 * Binds the process-wide accessibility to AT-SPI and puts each AxError into words.
 */
#include "platform/accessibility/accessibility.hpp"

#include "platform/accessibility/atspi_accessibility.hpp"

namespace virelant::platform::accessibility {

std::string_view ax_error_text(AxError error) {
  switch (error) {
    case AxError::ApiDisabled:
      return "accessibility is not enabled for this process";
    case AxError::NoValue:
      return "the attribute has no value";
    case AxError::AttributeUnsupported:
      return "the element does not support the attribute";
    case AxError::CannotComplete:
      return "the application did not answer in time";
    case AxError::IllegalArgument:
      return "illegal argument";
    case AxError::Failure:
      break;
  }
  // Shared by Failure and by a value outside the enumerators, so the view is never empty.
  return "accessibility call failed";
}

std::shared_ptr<Accessibility> system_accessibility() {
  // Built at the first call and shared by later ones. The environment is read only then, so a
  // changed bus address has no effect afterwards.
  static const auto instance = atspi_accessibility(session_bus_address_from_environment());
  return instance;
}

}  // namespace virelant::platform::accessibility
