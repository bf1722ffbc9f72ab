// The built-in DSP template catalog (73 templates) and its resource catalog
// (302 ports): the only DSP templates the folio accepts, and the only files
// it reads for them.
#pragma once

#include <cstdint>

namespace tessel::audio {

constexpr uint32_t kCatalogTemplates = 73;
constexpr uint32_t kCatalogResources = 302;

struct CatalogResource {
    const char* name;
    uint32_t kind;  // 1 knob, 2 data word, 3 input, 4 output
    uint32_t parts;
};

struct CatalogTemplate {
    const char* template_name;
    const char* file_name;
    uint32_t resource_range;  // count in bits 16-31, first resource in bits 0-15
};

const CatalogTemplate& catalog_template(uint32_t row);
// The row's resources (null with *count 0 for a row without any).
const CatalogResource* catalog_resources(uint32_t row, uint32_t* count);
// The first row whose template name, else whose file name, equals name
// without case; -1 for none.
int32_t catalog_match(const char* name);

}  // namespace tessel::audio
