#include "platform/accessibility/accessibility.hpp"

namespace virelant::platform::accessibility {
namespace {

// Answers every question as a Mac process without the Accessibility grant.
class UntrustedAccessibility final : public Accessibility {
 public:
  bool is_process_trusted() override { return false; }
  std::expected<Element, AxError> system_wide_element() override { return denied(); }
  std::expected<void, AxError> set_messaging_timeout(Element, double) override { return denied(); }
  std::expected<Element, AxError> focused_element(Element) override { return denied(); }
  std::expected<Element, AxError> parent(Element) override { return denied(); }
  std::expected<std::string, AxError> role(Element) override { return denied(); }
  std::expected<std::string, AxError> subrole(Element) override { return denied(); }
  std::expected<TextRange, AxError> selected_text_range(Element) override { return denied(); }
  std::expected<std::int64_t, AxError> insertion_point_line_number(Element) override { return denied(); }
  std::expected<std::int64_t, AxError> number_of_characters(Element) override { return denied(); }
  std::expected<Rect, AxError> bounds_for_range(Element, TextRange) override { return denied(); }
  std::expected<TextRange, AxError> range_for_line(Element, std::int64_t) override { return denied(); }

 private:
  static std::unexpected<AxError> denied() { return std::unexpected(AxError::ApiDisabled); }
};

}  // namespace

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
  return "accessibility call failed";
}

std::shared_ptr<Accessibility> system_accessibility() {
  static const auto instance = std::make_shared<UntrustedAccessibility>();
  return instance;
}

}  // namespace virelant::platform::accessibility
