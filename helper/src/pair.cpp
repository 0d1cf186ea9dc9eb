/*
 * Pairs this device with a box, in steps ordered so that local problems surface before the
 * one-time invitation is spent. Flags, deep link and previous record are merged into one Resolved,
 * then the data folder, secret store and local engine are checked and a killed run is finished.
 * Only then is the box asked. Its answer is applied as engine trust first, session secret second
 * and saved record last. A box that already knows the device takes a shorter path that relies on
 * the previous record.
 */
#include "pair.hpp"

#include <chrono>

#include "cli.hpp"
#include "common/contract.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "console.hpp"
#include "http.hpp"
#include "left_run.hpp"
#include "paths.hpp"
#include "provision.hpp"
#include "runs.hpp"
#include "secret.hpp"
#include "syncthing.hpp"

namespace pair {

namespace {

// Both the fresh and the already-connected path register the box in the local engine under this
// one name.
constexpr const char* kBoxDeviceName = "Brackenfold";

// The command's inputs once every fallback but one is settled. The address override stays optional
// because its fallback depends on the outcome: the box's answer after a fresh pairing, the
// previous record when the box already knows the device.
struct Resolved {
    std::string token;
    std::string provision_url;
    std::string server_host;
    std::string device_name;
    std::string local_url;
    std::string local_key;
    std::optional<std::string> box_address_override;
};

// Explicit flags win over the link, and the link wins over the previous record. A token comes only
// from a flag or the link, so a previous pairing never supplies one.
Outcome<Resolved> resolve(const cli::PairArgs& args, const std::optional<cli::DeepLink>& link,
                          const std::optional<config::ClientConfig>& previous) {
    Resolved r;
    std::optional<std::string> token = args.token;
    if (!token && link) token = link->token;
    if (!token) return bkf::fail(Error::usage("a pairing token is required (--token or --link)"));
    r.token = *token;

    std::optional<std::string> server = args.server;
    if (!server && link) server = link->server;
    if (args.provision_url) r.provision_url = *args.provision_url;
    else if (server) r.provision_url = "https://" + *server;
    else if (previous) r.provision_url = previous->provision_url;
    else return bkf::fail(Error::usage("need --provision-url or --server (or a previous pairing)"));

    // Settled apart from the URL because the session secret is stored under a key made from this
    // host. A record with an empty host is passed over, and the host is then taken from the URL
    // chosen above.
    if (server) r.server_host = *server;
    else if (previous && !previous->server_host.empty()) r.server_host = previous->server_host;
    else r.server_host = cli::host_of(r.provision_url);

    r.local_url = args.local_api_url.value_or(contract::kEngineUrl);
    auto key = cli::resolve_local_key(args.local_api_key, args.local_api_key_file);
    if (!key) return bkf::fail(std::move(key).error());
    r.local_key = std::move(key).value();
    r.device_name = args.device_name ? *args.device_name : cli::default_device_name();
    r.box_address_override = args.box_address_override;
    return r;
}

// The box already knows this device: trust the box again and change nothing else.
Outcome<void> already_connected(const cli::PairArgs& args, const Resolved& r,
                                const std::optional<config::ClientConfig>& previous, syncthing::Local& local,
                                const std::string& device_id) {
    // The box's refusal carries no device id, so the previous record is the only source for it.
    // Without a record, or with an empty id in it, the refusal is reported as the error it was.
    if (!previous || previous->box_device_id.empty()) return bkf::fail(Error::already_paired_session_missing());
    std::string address = r.box_address_override.value_or(previous->box_address);
    BKF_TRY(local.add_device(previous->box_device_id, kBoxDeviceName, {address}));
    if (args.json) {
        json::Value out = {{"alreadyPaired", true},
                           {"boxDeviceId", previous->box_device_id},
                           {"deviceId", device_id},
                           {"employee", previous->employee},
                           {"ok", true}};
        write_stdout(json::write(out) + "\n");
    } else {
        write_stdout("\u2713 Already connected to Brackenfold as \"" + text::printable(previous->employee) +
                     "\" \u2014 no changes needed.\n  Box device: " +
                     text::printable(http::short_id(previous->box_device_id)) + "\n");
    }
    return {};
}

}  // namespace

// A clock set before 1970 gives a negative count, which is clamped: -5 becomes "0".
std::string epoch_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return std::to_string(secs < 0 ? 0 : secs);
}

Outcome<void> run(const std::vector<std::string>& argv) {
    auto parsed = cli::parse_pair(argv);
    if (!parsed) return bkf::fail(std::move(parsed).error());
    const cli::PairArgs& args = *parsed;

    std::optional<cli::DeepLink> link;
    if (args.link) {
        auto l = cli::parse_deep_link(*args.link);
        if (!l) return bkf::fail(std::move(l).error());
        link = std::move(l).value();
    }

    auto run = runs::Run::start(!args.json);
    if (!run) return bkf::fail(std::move(run).error());
    // This snapshot feeds the fallbacks, the left run and the re-pair test. The save further down
    // does not write it back but works on the record as it stands at that moment.
    auto loaded = config::ClientConfig::load();
    if (!loaded) return bkf::fail(std::move(loaded).error());
    const std::optional<config::ClientConfig> previous = std::move(loaded).value();

    auto resolved = resolve(args, link, previous);
    if (!resolved) return bkf::fail(std::move(resolved).error());
    const Resolved& r = *resolved;

    // The box spends the invitation when it answers, so whatever could keep its answer from
    // being kept here is found before it is asked.
    auto data = paths::data_dir();
    if (!data) return bkf::fail(std::move(data).error());
    BKF_TRY(paths::writable(*data));
    BKF_TRY(secret::ready_to_store(secret::session_key(r.server_host)));

    // The engine is asked first: when it is down the box is never contacted.
    syncthing::Local local(r.local_url, r.local_key);
    // The id is also what the box is told to pair with, so this call both proves the engine
    // answers and supplies an argument for the request.
    auto device_id = local.my_id();
    if (!device_id) return bkf::fail(std::move(device_id).error());
    // Finishing a killed run may need the previous record and its session, which the steps below
    // can replace, so it has to come before them.
    BKF_TRY(left_run::finish_before_pairing(*run, previous, r.local_url, r.local_key, !args.json));

    provision::Provision box(r.provision_url);
    auto answer = box.pair(r.token, *device_id, r.device_name);
    if (!answer) {
        // This one refusal is turned into a success when the previous record can identify the box.
        // Every other error ends the command with nothing stored.
        if (answer.error().kind == Error::Kind::AlreadyPairedSessionMissing)
            return already_connected(args, r, previous, local, *device_id);
        return bkf::fail(std::move(answer).error());
    }

    std::string box_address = r.box_address_override.value_or(answer->box_address);
    // Affects only what is reported; the same steps follow either way. A record naming a different
    // box gives false.
    bool re_pair = previous && previous->box_device_id == answer->box_device_id;
    if (re_pair) write_info("info: device already paired with this box \u2014 refreshing session.");

    // Done before anything is stored, so an engine that refuses the device leaves the old secret
    // and record in place.
    BKF_TRY(local.add_device(answer->box_device_id, kBoxDeviceName, {box_address}));

    // Stored before the record is updated: if this fails, no record is saved that points to a
    // session which was not kept.
    auto where = secret::store(secret::session_key(r.server_host), answer->session_secret);
    if (!where) return bkf::fail(std::move(where).error());

    // Applied to a fresh read so folders added by an overlapping run are kept.
    auto saved = config::ClientConfig::update([&](std::optional<config::ClientConfig>& current) -> Outcome<void> {
        // Starts from an empty record, so a field added to ClientConfig is lost at each pairing
        // unless it is set or carried over here.
        config::ClientConfig next;
        next.provision_url = r.provision_url;
        next.server_host = r.server_host;
        next.employee = answer->employee;
        next.device_id = *device_id;
        next.box_device_id = answer->box_device_id;
        next.box_address = box_address;
        next.paired_at = epoch_secs();
        // An answer without an employee id keeps the recorded one: 7 on record and none answered
        // stays 7, while an answered 9 replaces it.
        next.employee_id = answer->employee_id ? answer->employee_id : (current ? current->employee_id : std::nullopt);
        // The folders must be moved out before the next line but one overwrites the record that
        // holds them.
        if (current) next.folders = std::move(current->folders);
        current = std::move(next);
        return {};
    });
    if (!saved) return bkf::fail(std::move(saved).error());

    std::string where_text(secret::display(*where));
    if (args.json) {
        // Callers can tell the outcomes apart by key: this object has "rePair" and "storedWhere",
        // the already-connected one has "alreadyPaired".
        json::Value out = {{"boxDeviceId", answer->box_device_id},
                           {"deviceId", *device_id},
                           {"employee", answer->employee},
                           {"ok", true},
                           {"rePair", re_pair},
                           {"storedWhere", where_text}};
        write_stdout(json::write(out) + "\n");
    } else {
        // The box's texts are shown with their control characters escaped.
        write_stdout("\u2713 Connected to Brackenfold as \"" + text::printable(answer->employee) + "\".\n" +
                     "  This device is paired; the box is now trusted for syncing.\n" +
                     "  Box device: " + text::printable(http::short_id(answer->box_device_id)) + "\n" +
                     "  Session saved to " + where_text + ".\n" + "Next: share a folder to start syncing.\n");
    }
    return {};
}

}  // namespace pair
