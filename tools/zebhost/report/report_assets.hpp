// The report page's template, style and script, and the charting library
// (Debian's libjs-chart.js), embedded into zebhost when it is built by
// cmake/embed_files.cmake, so that a report is one file that needs no network.
#pragma once

#include "tools/zebhost/web/web_assets.hpp"

namespace zebhost::report_files {

extern const embedded_file embedded_files[];
extern const std::size_t embedded_file_count;

}  // namespace zebhost::report_files
