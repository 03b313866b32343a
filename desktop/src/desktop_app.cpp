/*
 * Assembles the program and takes it from launch to exit. run_desktop registers the handlers and
 * early shared state, builds the configuration on a separate thread and runs the app. setup_app
 * then settles the channel and folders, starts the notes server, opens the window and delivers
 * links that came early. The server has to start before the window is made, because its address
 * and token go into the window's init script. At exit, on_run_event stops the server and then
 * installs an update that is still waiting.
 */
#include "desktop_app.h"

#include <pthread.h>
#include <iostream>

#include "channel.h"
#include "commands.h"
#include "deep_links.h"
#include "desktop_config/generated_context.h"
#include "notifications.h"
#include "platform/json.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "platform/presence.h"
#include "services.h"
#include "sidecar.h"
#include "updates.h"

namespace desktop {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// Carries the configuration out of the building thread. The result starts as an error and is
// overwritten when generation finishes.
struct ConfigJob {
    platform::Result<config::GeneratedContext> result = platform::fail("not built");
};

// Builds the generated configuration on its own thread with an 8 MiB stack, and waits for it.
platform::Result<config::GeneratedContext> build_config_on_thread() {
    // The thread writes into this local through a pointer, so the function must not return before
    // the join.
    ConfigJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    // Failure to set the stack size or to create the thread ends the program with 101, the status
    // run_desktop also uses for a failed configuration. The plus sign turns the lambda into the
    // plain function pointer that pthread_create takes.
    if (pthread_attr_setstacksize(&attr, kConfigStackBytes) != 0 ||
        pthread_create(
            &thread, &attr,
            +[](void* p) -> void* {
                // Linux limits thread names to 15 characters; this one has 12.
                pthread_setname_np(pthread_self(), "build-config");
                static_cast<ConfigJob*>(p)->result = config::generate_context();
                return nullptr;
            },
            &job) != 0) {
        pthread_attr_destroy(&attr);
        std::cerr << "unable to create thread with 8MiB stack" << std::endl;
        std::exit(101);
    }
    pthread_attr_destroy(&attr);
    // Joining makes the thread's write to `job` complete and visible before the result is moved
    // out.
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

std::shared_ptr<Services> make_services() {
    auto services = std::make_shared<Services>();
    services->presence = platform::make_system_presence_verifier(kPresenceAction);
    return services;
}

// Shows the start-up error box and returns the error that ends the program.
platform::Error start_failure(const std::string& message) {
    // The headline appears only in the box; the returned error carries the bare message.
    platform::show_error_box("Tovrin", start_error_text(message));
    return platform::Error(message);
}

}  // namespace

// Returns 1 when the builder or the app cannot be made, 101 when the configuration fails, and
// otherwise what the run returns. Server and Services are registered here so that handlers can
// find them during setup; Sidecar and Updates are added later by setup_app.
int run_desktop() {
    auto builder = webview::AppBuilder::create();
    if (!builder) {
        std::cerr << "Tovrin couldn't start: " << builder.error().long_form() << std::endl;
        return 1;
    }
    builder->single_instance(on_second_instance)
        .deep_link()
        .url_opener()
        .updater()
        .notification()
        .manage(std::make_shared<Server>())
        .manage(make_services())
        .command_handler(dispatch_shell_command)
        .setup(setup_app);

    auto generated = build_config_on_thread();
    if (!generated) {
        std::cerr << "building the generated configuration failed: " << generated.error().message
                  << std::endl;
        return 101;
    }
    auto app = builder->build(std::move(generated->context));
    if (!app) {
        std::cerr << "Tovrin couldn't start: " << app.error().long_form() << std::endl;
        return 1;
    }
    return (*app)->run(on_run_event);
}

// Failures up to and including the server start show the error box. Later ones, from the webview
// folder or the window, only return their error.
platform::Result<void> setup_app(webview::App& app) {
    if (auto* notifications = app.notification()) notifications->add_action_listener(on_notification_action);
    // Listening starts before the window exists; a sign-in link that arrives in between is parked
    // in Server::links.
    app.listen("deep-link://new-url", on_deep_link_event);
    const auto& cfg = app.config();
    auto app_data = platform::app_data_dir(cfg.identifier);
    if (!app_data) return std::unexpected(start_failure(app_data.error().message));
    const std::string app_dir = strip_verbatim_prefix(*app_data);

    // Decided before the folders below are created, so a build with mismatched marks stops without
    // creating them.
    auto channel = decide_channel(cfg.component_settings, cfg.identifier);
    if (!channel) return std::unexpected(start_failure(channel.error().message));
    auto sign_in =
        read_sign_in(*channel, cfg.component_settings, kProductionSignInConfig, kProductionRelayOrigin);
    if (!sign_in) return std::unexpected(start_failure(sign_in.error().message));
    // Production keeps its data one level down, in "production". Staging uses the app folder
    // itself, which is already looked up under the staging identifier.
    const std::string channel_dir =
        *channel == DesktopChannel::Production ? platform::join_path(app_dir, "production") : app_dir;

    auto local = platform::local_data_dir(cfg.identifier);
    if (!local) return std::unexpected(start_failure(local.error().message));
    const std::string log_dir = strip_verbatim_prefix(platform::join_path(*local, "logs"));
    if (auto r = platform::create_dir_all(channel_dir); !r)
        return std::unexpected(start_failure(r.error().message));
    if (auto r = platform::create_dir_all(log_dir); !r)
        return std::unexpected(start_failure(r.error().message));

    // The values are matched by position and are all text, so two swapped entries would still
    // compile; keep them in the order of SidecarStart's fields.
    SidecarStart start{
        channel_dir,        log_dir,           credential_namespace(*channel), sign_in->redirect,
        sign_in->client_id, sign_in->cloud_url};
    auto started = start_sidecar(start);
    if (!started) return std::unexpected(start_failure(started.error().message));
    auto [sidecar, port] = std::move(*started);

    webview::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = cfg.product_name.empty() ? "Tovrin" : cfg.product_name;
    main.width = 1280;
    main.height = 820;
    main.min_width = 720;
    main.min_height = 480;
    // The init script gives the page the server's address and token, which the sign-in script also
    // relies on.
    main.init_script = host_info_script(sidecar->base, sidecar->token);
    if (*channel == DesktopChannel::Production) {
        auto local_dir = platform::local_data_dir(cfg.identifier);
        if (!local_dir) return std::unexpected(local_dir.error());  // drops the sidecar, ending the server
        main.data_directory = platform::join_path(*local_dir, "production-webview");
    }
    auto window = app.build_window(main);
    if (!window) return std::unexpected(window.error());

    // Links this launch was started with first, then those that arrived while the window was being made.
    std::vector<platform::Url> early;
    // A launch argument that is not a valid URL is skipped on its own, unlike in
    // on_deep_link_event, where one bad entry drops the batch.
    if (auto* dl = app.deep_link())
        for (const auto& text : dl->current_links)
            if (auto url = platform::parse_url(text)) early.push_back(std::move(*url));
    if (auto server = app.state<Server>()) {
        std::lock_guard lock(server->mutex);
        for (auto& link : server->links) early.push_back(std::move(link));
        server->links.clear();
    }
    // Routed after the lock is released: route_deep_link takes the same mutex when it finds no
    // main window, and a std::mutex cannot be locked twice by one thread.
    for (const auto& link : early) route_deep_link(app, link);

    // Until this point the app holds no Sidecar state, so stop_sidecar_before_exit would find
    // nothing to stop.
    app.manage(sidecar);
    // A notes server that had to take another port when it was started again: the page's next load gets the
    // new address, and the page loads again now (its edits wait in its own storage meanwhile).
    keep_sidecar_alive(sidecar, [&app, token = sidecar->token](const std::string& base) {
        // The new address is paired with the token captured at start-up. The window is looked up
        // when the posted work runs, since it may be gone by then. `app` is held by reference and
        // must outlive this callback.
        app.post([script = host_info_script(base, token)](webview::App& a) {
            if (auto* w = main_window(a)) {
                (void)w->set_init_script(script);
                (void)w->eval("location.reload()");
            }
        });
    });
    // Update commands from the page are rejected until this state exists. The background loop is
    // for production only, but check_for_update works in staging too.
    app.manage(std::make_shared<Updates>());
    if (*channel == DesktopChannel::Production) spawn_update_loop(app);
    return {};
}

void stop_sidecar_before_exit(webview::App& app) {
    if (auto sidecar = app.state<Sidecar>()) stop_sidecar(*sidecar);
}

void on_run_event(webview::App& app, const webview::RunEvent& event) {
    // Other run events need no handling here.
    if (event.kind != webview::RunEventKind::Exit) return;
    stop_sidecar_before_exit(app);
    std::optional<DownloadedUpdate> pending;
    if (auto updates = app.state<Updates>()) {
        std::lock_guard lock(updates->pending_mutex);
        // Takes the update out under the lock, as restart_to_update does, so just one of the two
        // gets to install it.
        pending.swap(updates->pending);
    }
    if (pending) {
        stop_sidecar_before_exit(app);
        (void)install_update(app, std::move(*pending));
    }
}

}  // namespace desktop
