// The installer's page, carried as one HTML text.
#pragma once

#include <cstdint>
#include <span>

namespace orvik::setup {

std::span<const uint8_t> pageHtml();

}  // namespace orvik::setup
