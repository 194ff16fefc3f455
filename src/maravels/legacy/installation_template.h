// The in-cluster drivers' names for the installation template, which every
// driver family shares (maravels/core/installation_template.h).
#pragma once

#include "maravels/core/installation_template.h"

namespace mv::maravels::legacy {

using core::InstallationTemplate;
using core::kAngleLeftDelim;
using core::kAngleRightDelim;
using core::kDefaultLeftDelim;
using core::kDefaultRightDelim;
using core::QuoteTemplateValue;
using core::SplitManifests;

}  // namespace mv::maravels::legacy
