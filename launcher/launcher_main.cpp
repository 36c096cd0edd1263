// launcher: the player's program. Finds the project root, allows one running
// instance per root, asks for the disc image, then shows the progress window
// while the worker (prepare_and_launch.hpp) has the image prepared and starts
// the game host. The window cannot be closed while the worker runs: a close
// request shows the wait box; one more close request after that ends a
// preparation that hangs. Exit code 1 after a failure (or a cancelled
// preparation) or when the window cannot be made, else 0.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/instance_lock.hpp"
#include "launcher/options.hpp"
#include "launcher/prepare_and_launch.hpp"
#include "launcher/progress_paint.hpp"

namespace {

using namespace orv::launcher;

constexpr char const *product = "Project ENCORE";

struct Ui;

// Hands the worker's events to the UI thread, in order.
class IdleEvents final : public LaunchEvents {
public:
    explicit IdleEvents(Ui &ui) : ui_(ui) {}
    void progress_changed() override;
    void finished(Finish how) override;

private:
    Ui &ui_;
};

struct Ui {
    LauncherState state;
    CancelSignal cancel;
    GtkWidget *window = nullptr;
    GtkWidget *area = nullptr;
    bool asked_to_wait = false;
    bool cancelling = false;
};

struct Posted {
    Ui *ui;
    bool finished;
    Finish how;
};

void message_box(GtkWindow *owner, GtkMessageType type, char const *title, std::string const &text) {
    GtkWidget *box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

gboolean on_posted(gpointer data) {
    Posted *posted = static_cast<Posted *>(data);
    Ui &ui = *posted->ui;
    if (!ui.window) {
        // The window is gone: nothing left to draw or close.
    } else if (!posted->finished) {
        gtk_widget_queue_draw(ui.area);
    } else {
        if (posted->how == Finish::failed) {
            message_box(GTK_WINDOW(ui.window), GTK_MESSAGE_ERROR, "Nao foi possivel iniciar Project ENCORE",
                        ui.state.failure_text());
        }
        gtk_widget_destroy(ui.window);
    }
    delete posted;
    return G_SOURCE_REMOVE;
}

void IdleEvents::progress_changed() { g_idle_add(on_posted, new Posted{&ui_, false, Finish::failed}); }
void IdleEvents::finished(Finish how) { g_idle_add(on_posted, new Posted{&ui_, true, how}); }

gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer data) {
    Ui &ui = *static_cast<Ui *>(data);
    LauncherState::Snapshot shown = ui.state.snapshot();
    paint_progress(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), shown.progress,
                   shown.status);
    return TRUE;
}

void on_wait_box_response(GtkDialog *box, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(box)); }

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    Ui &ui = *static_cast<Ui *>(data);
    if (ui.asked_to_wait) {
        // The player insists: end the preparation however it hangs; the
        // worker then reports and the window closes.
        if (!ui.cancelling) {
            ui.cancelling = true;
            ui.cancel.request();
        }
        return TRUE;
    }
    ui.asked_to_wait = true;
    GtkWidget *box =
        gtk_message_dialog_new(GTK_WINDOW(ui.window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                               "%s", "Aguarde a preparacao terminar. Nenhum arquivo da ISO original e alterado.");
    gtk_window_set_title(GTK_WINDOW(box), product);
    g_signal_connect(box, "response", G_CALLBACK(on_wait_box_response), nullptr);
    gtk_widget_show(box);
    return TRUE;
}

void on_destroy(GtkWidget *, gpointer data) {
    Ui &ui = *static_cast<Ui *>(data);
    ui.window = nullptr;
    ui.area = nullptr;
    gtk_main_quit();
}

std::filesystem::path own_executable(char const *argv0) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        self = std::filesystem::absolute(argv0, error);
    }
    return self;
}

// The chosen image, or nothing when the player cancels.
std::optional<std::filesystem::path> choose_image() {
    GtkWidget *dialog = gtk_file_chooser_dialog_new("Selecione a ISO de Zephine Tavi: Project ENCORE (PSP)", nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancelar", GTK_RESPONSE_CANCEL,
                                                    "_Abrir", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Imagem de disco PSP (*.iso)");
    // Windows matches the pattern without regard to case.
    gtk_file_filter_add_pattern(filter, "*.iso");
    gtk_file_filter_add_pattern(filter, "*.ISO");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
    return chosen;
}

bool make_window(Ui &ui) {
    ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!ui.window) {
        return false;
    }
    gtk_window_set_title(GTK_WINDOW(ui.window), "Project ENCORE - Carregando");
    gtk_window_set_resizable(GTK_WINDOW(ui.window), FALSE);
    ui.area = gtk_drawing_area_new();
    gtk_widget_set_size_request(ui.area, window_width, window_height);
    gtk_container_add(GTK_CONTAINER(ui.window), ui.area);
    g_signal_connect(ui.area, "draw", G_CALLBACK(on_draw), &ui);
    g_signal_connect(ui.window, "delete-event", G_CALLBACK(on_delete), &ui);
    g_signal_connect(ui.window, "destroy", G_CALLBACK(on_destroy), &ui);

    GdkDisplay *display = gdk_display_get_default();
    GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor) {
        GdkRectangle screen;
        gdk_monitor_get_geometry(monitor, &screen);
        gtk_window_move(GTK_WINDOW(ui.window), screen.x + (screen.width - window_width) / 2,
                        screen.y + (screen.height - window_height) / 2);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Sizes are physical pixels, never scaled; the scale is set for GTK's
    // start only, so the processes started later see the caller's value.
    char const *caller_scale = g_getenv("GDK_SCALE");
    std::optional<std::string> kept_scale = caller_scale ? std::optional<std::string>(caller_scale) : std::nullopt;
    g_setenv("GDK_SCALE", "1", TRUE);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path executable = own_executable(argv[0]);
    bool started = gtk_init_check(&argc, &argv);
    if (kept_scale) {
        g_setenv("GDK_SCALE", kept_scale->c_str(), TRUE);
    } else {
        g_unsetenv("GDK_SCALE");
    }
    if (!started) {
        return 1;
    }
    LauncherOptions options = parse_options(args, executable);

    InstanceLock lock(options.root);
    if (lock.result() == InstanceLock::Result::held_elsewhere) {
        message_box(nullptr, GTK_MESSAGE_OTHER, product, "Project ENCORE ja esta aberto nesta pasta.");
        return 0;
    }
    std::optional<std::filesystem::path> image = choose_image();
    if (!image) {
        return 0;
    }

    Ui ui;
    if (!make_window(ui)) {
        return 1;
    }
    gtk_widget_show_all(ui.window);

    LaunchContext context{options.root, *image, options.hide_log, options.diagnostic_ms};
    IdleEvents events(ui);
    std::thread worker([&] { prepare_and_launch(context, ui.state, events, ui.cancel); });
    gtk_main();
    worker.join();
    // Idle messages still queued refer to the destroyed window.
    while (g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
    }

    bool game_failed;
    {
        std::lock_guard guard(ui.state.mutex);
        game_failed = ui.state.game_failed;
    }
    if (game_failed) {
        message_box(nullptr, GTK_MESSAGE_ERROR, product,
                    "O jogo encontrou um erro ao iniciar. Consulte ultimo_fallo.txt e o log desta sessao.");
    }
    return ui.state.failure_text().empty() ? 0 : 1;
}
