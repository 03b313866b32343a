// Linux backend of the error box: a modal GTK dialog, and the same text on standard error.
#include "platform/message_box.h"

#include <gtk/gtk.h>
#include <iostream>

namespace platform {

void show_error_box(const std::string& caption, const std::string& text) {
    std::cerr << text << std::endl;
    if (!gtk_init_check(nullptr, nullptr)) return;  // no display: standard error is all there is
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace platform
