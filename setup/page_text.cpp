#include "setup/page_text.h"

namespace orvik::embedded {
std::span<const uint8_t> setup_index_html();
}

namespace orvik::setup {

std::span<const uint8_t> pageHtml() { return embedded::setup_index_html(); }

}  // namespace orvik::setup
