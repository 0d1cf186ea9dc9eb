/*
 * Builds the package information at compile time, so a version text that does not parse stops the
 * build; callers share one constant object.
 */
#include "core/app_config.hpp"

namespace client::app_config {

const PackageInfo& package_info() {
    static constexpr PackageInfo info{
        .name = kProductName,
        .version = *parse_semver(kVersionText),
        .authors = "Brackenfold",
        .description =
            "Bracken Sync Client \u2014 pair a device and share folders with the Brackenfold box",
        .package_name = "tidewell",
    };
    return info;
}

}  // namespace client::app_config
