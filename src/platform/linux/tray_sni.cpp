// StatusNotifierItem + com.canonical.dbusmenu over sd-bus.
//
// libsystemd is opened with dlopen: linked normally it would bring its
// compression and crypto libraries into every daemon, also the headless
// ones, for a feature they never use.
//
// Objects: /StatusNotifierItem (org.kde.StatusNotifierItem) and /MenuBar
// (com.canonical.dbusmenu), under the name org.kde.StatusNotifierItem-<pid>-1,
// registered with org.kde.StatusNotifierWatcher and registered again whenever
// the watcher restarts (a panel restart re-creates the icon).

#include "platform/linux/tray_sni.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platform/tray_icon.hpp"

// The vtable macros point at a marker of the library's vtable format; the
// library is not linked, so the macros point at a copy (the rename stays in
// force for the whole file) and the real marker is put in place once the
// library is open.
#define sd_bus_object_vtable_format ravik_sd_bus_object_vtable_format
#include <systemd/sd-bus.h>

// Stands in for the library's symbol, whose address the vtable macros take; without this
// definition the program would not link. runTray replaces the pointers to it before sd-bus sees
// the tables.
extern "C" const unsigned ravik_sd_bus_object_vtable_format = 242;

namespace ravik::platform::sni {
namespace {

// The sd-bus functions this code calls through lib. Each entry becomes a pointer member and a
// dlsym lookup, so a new call needs an entry here first. One name absent from the installed
// library makes open() fail, and then there is no tray at all.
#define RAVIK_SD_FUNCTIONS(X)                                                                                      \
  X(sd_bus_open_user) X(sd_bus_flush_close_unref) X(sd_bus_get_fd) X(sd_bus_get_events) X(sd_bus_get_timeout)     \
  X(sd_bus_process) X(sd_bus_add_object_vtable) X(sd_bus_request_name) X(sd_bus_call_method)                      \
  X(sd_bus_call_method_async) X(sd_bus_match_signal) X(sd_bus_message_unref) X(sd_bus_message_append)             \
  X(sd_bus_message_append_array) X(sd_bus_message_open_container) X(sd_bus_message_close_container)               \
  X(sd_bus_message_read) X(sd_bus_message_read_basic) X(sd_bus_message_enter_container)                          \
  X(sd_bus_message_exit_container) X(sd_bus_message_skip) X(sd_bus_message_new_method_return) X(sd_bus_send)     \
  X(sd_bus_reply_method_return) X(sd_bus_error_free) X(sd_bus_error_set) X(sd_bus_emit_signal)                    \
  X(sd_bus_message_is_method_error)

// Holds the library handle and one function pointer per list entry, named like the function
// itself. A call therefore reads lib.sd_bus_process(...) and is type-checked against the header,
// yet leaves no link-time reference.
struct Lib {
  void* handle = nullptr;
  const unsigned* vtableFormat = nullptr;
#define X(name) decltype(&::name) name = nullptr;
  RAVIK_SD_FUNCTIONS(X)
#undef X

  bool open() {
    // RTLD_NOW resolves the library's own dependencies here, so a broken installation shows up as
    // a failed open and not in the middle of a later call.
    handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    bool ok = true;
// The lookup goes on after a missing name; ok only remembers that one was missing.
#define X(name)                                                         \
  name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  ok = ok && name != nullptr;
    RAVIK_SD_FUNCTIONS(X)
#undef X
    vtableFormat = static_cast<const unsigned*>(dlsym(handle, "sd_bus_object_vtable_format"));
    return ok && vtableFormat;
  }
};

// The pointers are null until runTray has opened the library, so nothing may go through lib before
// that. Tray's destructor respects this by testing bus first.
Lib lib;

// Used both as the bus name and as the interface name of the watcher.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Pixel sizes rendered up front, so that the host can choose the one that fits its panel.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// Looks only for a sign of a bus, an address in the environment or a socket named "bus" in the
// runtime folder, and does not connect. It needs nothing from libsystemd, so it can run before the
// library is loaded.
bool sessionBusExists() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st{};
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// A square image: size is both the width and the height sent on the bus, and argb holds its pixel
// bytes.
struct Pixmap {
  int size;
  std::vector<std::uint8_t> argb;
};

// The state of one runTray call. Its address is the userdata of the handlers and callbacks that
// need state, so the object must stay in place while the bus is open. The destructor body closes
// the bus before the members go, so no handler can see them destroyed.
struct Tray {
  // Borrowed from the caller of runTray, who must keep it alive and unchanged while the loop runs.
  const TraySpec* spec = nullptr;
  sd_bus* bus = nullptr;
  std::string name;
  std::vector<Pixmap> icons;
  // Set by the first successful registration and kept, so a panel restart does not log the ready
  // message again.
  bool registered = false;

  ~Tray() {
    // Closing the connection drops the name: the host removes the icon.
    if (bus) lib.sd_bus_flush_close_unref(bus);
  }

  // Menu ids: 0 is the root, item i of the spec is i + 1.
  int itemCount() const { return static_cast<int>(spec->menu.size()); }
  // Null for an id out of range and also for the root. With three entries, item(3) is menu[2],
  // while item(0) and item(4) are null. Callers that accept the root must test for 0 themselves.
  const TrayMenuItem* item(int id) const { return id >= 1 && id <= itemCount() ? &spec->menu[id - 1] : nullptr; }

  void registerWithWatcher();
};

// --- replies ---------------------------------------------------------------

int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& icons) {
  // Writes an array of (width, height, bytes). An empty list still gives a valid empty array,
  // which the overlay, attention and tooltip icons rely on. On an error the containers stay open,
  // so the caller must drop the message.
  int r = lib.sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const auto& p : icons) {
    if (r < 0) return r;
    r = lib.sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = lib.sd_bus_message_append(m, "ii", p.size, p.size);
    if (r >= 0) r = lib.sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = lib.sd_bus_message_close_container(m);
  }
  if (r < 0) return r;
  return lib.sd_bus_message_close_container(m);
}

// An empty list asks for every property.
bool wanted(const std::vector<std::string>& names, const char* key) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == key) return true;
  return false;
}

// a{sv} of one menu entry, limited to the requested property names.
int appendItemProps(sd_bus_message* m, const Tray& t, int id, const std::vector<std::string>& names) {
  // r is shared with the two lambdas below: after the first failure they do nothing, so one check
  // at the end is enough.
  int r = lib.sd_bus_message_open_container(m, 'a', "{sv}");
  auto text = [&](const char* key, const std::string& value) {
    if (r < 0 || !wanted(names, key)) return;
    r = lib.sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
  };
  auto flag = [&](const char* key, bool value) {
    if (r < 0 || !wanted(names, key)) return;
    // sd-bus reads a "b" argument as an int.
    r = lib.sd_bus_message_append(m, "{sv}", key, "b", static_cast<int>(value));
  };
  if (id == 0) {
    text("children-display", "submenu");
  } else if (const TrayMenuItem* it = t.item(id)) {
    // An empty title marks a separator, which has a type but no label. menuGetProperty follows the
    // same rule and must be kept in step with this function.
    if (it->title.empty()) {
      text("type", "separator");
    } else {
      text("label", it->title);
      text("accessible-desc", it->tooltip);
    }
    flag("enabled", true);
    flag("visible", true);
  }
  if (r < 0) return r;
  return lib.sd_bus_message_close_container(m);
}

// (ia{sv}av) of an entry and, to the given depth, its children.
int appendLayout(sd_bus_message* m, const Tray& t, int id, int depth, const std::vector<std::string>& names) {
  // The entry's own properties come first, then an array of variants, each holding a child of this
  // same shape. That array is written even when empty, because the signature demands it.
  int r = lib.sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = lib.sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendItemProps(m, t, id, names);
  if (r >= 0) r = lib.sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children, so the recursion goes at most one level down. Depth 0 leaves them
  // out, 1 includes them, and -1 does too, as it is not 0; the -2 passed on then has no effect.
  if (id == 0 && depth != 0) {
    for (int child = 1; child <= t.itemCount() && r >= 0; ++child) {
      r = lib.sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, t, child, depth - 1, names);
      if (r >= 0) r = lib.sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = lib.sd_bus_message_close_container(m);
  if (r >= 0) r = lib.sd_bus_message_close_container(m);
  return r;
}

// Reads an array of strings. read_basic gives a positive value for each element and 0 at the end
// of the array. Each text points into the message, so it is copied into out.
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = lib.sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = lib.sd_bus_message_read_basic(m, 's', &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return lib.sd_bus_message_exit_container(m);
}

// sd-bus turns the filled error and the negative return value into an error reply, so a handler
// just returns this result.
int unknownItem(sd_bus_error* err) {
  lib.sd_bus_error_set(err, "com.canonical.dbusmenu.UnknownId", "no such menu item");
  return -EINVAL;
}

// --- com.canonical.dbusmenu ---------------------------------------------------

int menuGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* t = static_cast<Tray*>(userdata);
  int parent = 0, depth = 0;
  // The arguments must be read in the order of the declared signature "iias": parent, depth, then
  // the property names.
  int r = lib.sd_bus_message_read(m, "ii", &parent, &depth);
  std::vector<std::string> names;
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  if (parent != 0 && !t->item(parent)) return unknownItem(err);
  sd_bus_message* reply = nullptr;
  r = lib.sd_bus_message_new_method_return(m, &reply);
  // The layout revision. It is constant, as the menu comes from a spec that does not change while
  // the loop runs.
  if (r >= 0) r = lib.sd_bus_message_append(reply, "u", 1u);
  if (r >= 0) r = appendLayout(reply, *t, parent, depth, names);
  // With a null bus, sd_bus_send uses the connection the reply belongs to. Sending keeps its own
  // reference, so ours is released below on success and on failure alike.
  if (r >= 0) r = lib.sd_bus_send(nullptr, reply, nullptr);
  if (reply) lib.sd_bus_message_unref(reply);
  // A positive result tells sd-bus that the call has been answered; a negative one makes it send
  // an error reply.
  return r < 0 ? r : 1;
}

int menuGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  std::vector<int> ids;
  int r = lib.sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  int id = 0;
  while ((r = lib.sd_bus_message_read_basic(m, 'i', &id)) > 0) ids.push_back(id);
  if (r >= 0) r = lib.sd_bus_message_exit_container(m);
  std::vector<std::string> names;
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  // No ids means the whole menu, root included: with two entries the list becomes 0, 1, 2.
  if (ids.empty())
    for (int i = 0; i <= t->itemCount(); ++i) ids.push_back(i);
  sd_bus_message* reply = nullptr;
  r = lib.sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = lib.sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int i : ids) {
    if (r < 0) break;
    // An unknown id is left out of the answer and does not fail the whole request.
    if (i != 0 && !t->item(i)) continue;
    r = lib.sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = lib.sd_bus_message_append(reply, "i", i);
    if (r >= 0) r = appendItemProps(reply, *t, i, names);
    if (r >= 0) r = lib.sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = lib.sd_bus_message_close_container(reply);
  if (r >= 0) r = lib.sd_bus_send(nullptr, reply, nullptr);
  if (reply) lib.sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int menuGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* t = static_cast<Tray*>(userdata);
  int id = 0;
  const char* name = nullptr;
  int r = lib.sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const TrayMenuItem* it = t->item(id);
  if (!it) return unknownItem(err);
  std::string key = name;
  // Answers only for properties the entry has, so a separator gives no label and a normal entry no
  // type; those requests end in the UnknownProperty error below.
  if (key == "label" && !it->title.empty()) return lib.sd_bus_reply_method_return(m, "v", "s", it->title.c_str());
  if (key == "accessible-desc" && !it->title.empty())
    return lib.sd_bus_reply_method_return(m, "v", "s", it->tooltip.c_str());
  if (key == "type" && it->title.empty()) return lib.sd_bus_reply_method_return(m, "v", "s", "separator");
  if (key == "enabled" || key == "visible") return lib.sd_bus_reply_method_return(m, "v", "b", 1);
  lib.sd_bus_error_set(err, "com.canonical.dbusmenu.UnknownProperty", "no such property");
  return -EINVAL;
}

// Runs the action of a clicked item on this (the main) thread.
void fire(Tray& t, int id, const std::string& event) {
  const TrayMenuItem* it = t.item(id);
  if (event == "clicked" && it && it->action) it->action();
}

int menuEvent(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* t = static_cast<Tray*>(userdata);
  int id = 0;
  const char* event = nullptr;
  // Only the id and the event name are needed; the variant and the timestamp that follow in the
  // message stay unread.
  int r = lib.sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  // The root is accepted here, as an event may concern the menu as a whole; fire then does nothing
  // for it.
  if (!t->item(id) && id != 0) return unknownItem(err);
  std::string ev = event;
  // Answer first: the action may end the loop.
  r = lib.sd_bus_reply_method_return(m, "");
  fire(*t, id, ev);
  return r;
}

// The batch form of menuEvent. The message is read to its end and answered before an action runs,
// for an action may take long or end the loop. The reply lists the ids that match no entry.
int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  std::vector<std::pair<int, std::string>> events;
  std::vector<int> unknown;
  int r = lib.sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    // Returns 0 at the end of the array, which leaves the loop without an error.
    r = lib.sd_bus_message_enter_container(m, 'r', "isvu");
    if (r <= 0) break;
    int id = 0;
    const char* ev = nullptr;
    r = lib.sd_bus_message_read(m, "is", &id, &ev);
    // The skipped variant and timestamp must still be consumed, or the struct could not be left.
    if (r >= 0) r = lib.sd_bus_message_skip(m, "vu");
    if (r >= 0) r = lib.sd_bus_message_exit_container(m);
    if (r < 0) break;
    if (t->item(id))
      events.emplace_back(id, ev);
    else
      unknown.push_back(id);
  }
  if (r < 0) return r;
  r = lib.sd_bus_message_exit_container(m);
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = lib.sd_bus_message_new_method_return(m, &reply);
  // The size is in bytes, not elements: two unknown ids give 8 with a 4-byte int. With none, the
  // reply is an empty array.
  if (r >= 0) r = lib.sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
  if (r >= 0) r = lib.sd_bus_send(nullptr, reply, nullptr);
  if (reply) lib.sd_bus_message_unref(reply);
  for (auto& [id, ev] : events) fire(*t, id, ev);
  return r < 0 ? r : 1;
}

int menuAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  // False tells the host that the layout it already has is still good, so it need not fetch it
  // again before showing the menu.
  return lib.sd_bus_reply_method_return(m, "b", 0);
}

int menuAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  // For sd-bus the two zeros are element counts, so both arrays are empty: no entry needs an
  // update and no id is reported as wrong.
  return lib.sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int propU(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  return lib.sd_bus_message_append(reply, "u", 3u);  // Version
}

int propMenuText(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  // Serves two properties: "normal" for Status and "ltr" for TextDirection.
  return lib.sd_bus_message_append(reply, "s", std::strcmp(property, "Status") == 0 ? "normal" : "ltr");
}

int propEmptyStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // The 0 is the number of strings that follow, which makes an empty array.
  return lib.sd_bus_message_append(reply, "as", 0);
}

// Not const, because runTray writes the library's format marker into the first entry. The
// signature strings must agree with what each handler reads and appends; the compiler does not
// check this. With offset 0 the property getters receive the Tray itself as userdata. The CONST
// flag declares values that do not change while the object exists.
sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", propU, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", propMenuText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propMenuText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", propEmptyStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menuEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// --- org.kde.StatusNotifierItem ------------------------------------------------

int itemText(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  // Properties not matched below, such as IconName and the overlay and attention names, are
  // answered with an empty string. No icon is thus given by name, and the host has to use the
  // IconPixmap images.
  std::string p = property, v;
  if (p == "Category")
    v = "ApplicationStatus";
  else if (p == "Id")
    v = "ravik-daemon";
  else if (p == "Title")
    v = t->spec->title.empty() ? t->spec->tooltip : t->spec->title;
  else if (p == "Status")
    v = "Active";
  return lib.sd_bus_message_append(reply, "s", v.c_str());
}

int itemWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // 0 means that no window belongs to the icon.
  return lib.sd_bus_message_append(reply, "i", 0);
}

int itemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return lib.sd_bus_message_append(reply, "b", 0);  // a left click activates
}

int itemMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // Points the host to the object served by menuVtable, from which it fetches the entries and
  // draws the menu itself.
  return lib.sd_bus_message_append(reply, "o", kMenuPath);
}

int itemPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  static const std::vector<Pixmap> none;
  // One getter for three properties: only IconPixmap has images, while the overlay and attention
  // variants get the empty list.
  return appendPixmaps(reply, std::strcmp(property, "IconPixmap") == 0 ? t->icons : none);
}

int itemToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  // The fields are icon name, icon images, title and text. The spec's tooltip goes into the title
  // field and the other three stay empty.
  int r = lib.sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = lib.sd_bus_message_append(reply, "s", "");
  if (r >= 0) r = appendPixmaps(reply, {});
  if (r >= 0) r = lib.sd_bus_message_append(reply, "ss", t->spec->tooltip.c_str(), "");
  if (r >= 0) r = lib.sd_bus_message_close_container(reply);
  return r;
}

int itemActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  // The reply goes first, as onClick may take long or request the end of the loop, and the host
  // should not wait for that.
  int r = lib.sd_bus_reply_method_return(m, "");
  if (t->spec->onClick) t->spec->onClick();
  return r;
}

// Answers with an empty reply, so a middle click, a scroll or a context menu request succeeds on
// the host's side and has no effect here.
int itemIgnore(sd_bus_message* m, void*, sd_bus_error*) { return lib.sd_bus_reply_method_return(m, ""); }

// The same rules hold as for menuVtable. Each property name served by itemText or itemPixmap must
// also suit the name comparisons there, since a name they do not know gets an empty value and no
// error.
sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", itemWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemToolTip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", itemActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// --- registration ---------------------------------------------------------------

int onRegistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  // The watcher answered with an error, or the call itself failed. The loop keeps running, and a
  // watcher that appears later starts a new attempt.
  if (lib.sd_bus_message_is_method_error(m, nullptr)) {
    logLine("[tray] 托盘图标注册失败");
    return 0;
  }
  if (!t->registered) logLine("[tray] 托盘图标已就绪");
  t->registered = true;
  return 0;
}

// Called at the start when a watcher is present, and again from onWatcherOwner. The answer arrives
// in onRegistered during a later sd_bus_process.
void Tray::registerWithWatcher() {
  // Asynchronous: the loop keeps serving the watcher's questions meanwhile.
  lib.sd_bus_call_method_async(bus, nullptr, kWatcher, "/StatusNotifierWatcher", kWatcher,
                               "RegisterStatusNotifierItem", onRegistered, this, "s", name.c_str());
}

int onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<Tray*>(userdata);
  const char *service = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (lib.sd_bus_message_read(m, "sss", &service, &oldOwner, &newOwner) < 0) return 0;
  // The new owner is empty when a name disappears. A change of the watcher from "" to ":1.42"
  // registers the icon, while one from ":1.42" to "" is ignored. This covers both a restarted
  // watcher and one that starts after us.
  if (std::strcmp(service, kWatcher) == 0 && newOwner && *newOwner) t->registerWithWatcher();
  return 0;
}

// Asks the bus daemon and blocks until it answers. An error counts as no watcher.
bool watcherPresent(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // An int and not a bool, as sd-bus stores a "b" value in an int.
  int has = 0;
  int r = lib.sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", &err, &reply, "s", kWatcher);
  if (r >= 0) r = lib.sd_bus_message_read(reply, "b", &has);
  if (reply) lib.sd_bus_message_unref(reply);
  lib.sd_bus_error_free(&err);
  return r >= 0 && has;
}

}  // namespace

// Shows the icon and serves the bus on the calling thread. The result steers runTrayLoop: false
// means that no tray came up, so the caller sleeps on the quit latch itself; true means that the
// loop ran and has ended, so the caller returns at once. Entry actions and onClick run on this
// same thread.
bool runTray(const TraySpec& spec, int quitFd) {
  // Comes before the library is opened, so a process without a session bus does not load
  // libsystemd.
  if (!sessionBusExists()) return false;
  // Tried once per process; a failure is remembered as well.
  static bool loaded = lib.open();
  if (!loaded) {
    logLine("[tray] 无法加载 libsystemd，不显示托盘图标");
    return false;
  }
  Tray t;
  t.spec = &spec;
  if (int r = lib.sd_bus_open_user(&t.bus); r < 0) {
    // Keeps the destructor from closing a connection that was not opened.
    t.bus = nullptr;
    logf("[tray] 无法连接会话总线：{}", std::strerror(-r));
    return false;
  }
  // Decides two things: whether to go on without a display, and whether to register at once or
  // leave it to onWatcherOwner.
  bool watcher = watcherPresent(t.bus);
  // Without a watcher and without a display no tray will ever come.
  if (!watcher && !hasDisplay()) return false;

  for (int size : kIconSizes) t.icons.push_back({size, renderIconARGB(size)});
  // The process id keeps the names of several processes on one bus apart.
  t.name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Both markers must be in place before the tables are added, since sd-bus reads the table format
  // through them.
  menuVtable[0].x.start.vtable_format_reference = lib.vtableFormat;
  itemVtable[0].x.start.vtable_format_reference = lib.vtableFormat;
  // The null slot ties the registration to the lifetime of the bus connection, so nothing has to
  // be removed by hand. The r >= 0 chain below skips the remaining steps after the first failure.
  int r = lib.sd_bus_add_object_vtable(t.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", itemVtable, &t);
  if (r >= 0) r = lib.sd_bus_add_object_vtable(t.bus, nullptr, kMenuPath, "com.canonical.dbusmenu", menuVtable, &t);
  if (r >= 0)
    r = lib.sd_bus_match_signal(t.bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", onWatcherOwner, &t);
  // The name is taken last, when both objects and the signal match are in place, so whoever finds
  // it can reach the icon and the menu.
  if (r >= 0) r = lib.sd_bus_request_name(t.bus, t.name.c_str(), 0);
  if (r < 0) {
    logf("[tray] 无法创建托盘图标：{}", std::strerror(-r));
    return false;
  }
  if (watcher) t.registerWithWatcher();

  for (;;) {
    // Serve everything queued, then sleep until the bus or a quit request wakes us.
    for (;;) {
      // Handles at most one message per call: positive means there may be more, 0 that nothing is
      // left, negative that the connection failed.
      r = lib.sd_bus_process(t.bus, nullptr);
      if (r <= 0) break;
      pollfd q{quitFd, POLLIN, 0};
      // Looks at the quit request without waiting after each message. An action that asked to quit
      // thus takes effect at once, and a steady stream of messages cannot hold it off.
      if (::poll(&q, 1, 0) > 0) return true;
    }
    if (r < 0) {
      // The session bus went away: no icon any more, but the loop goes on.
      logf("[tray] 会话总线连接中断：{}", std::strerror(-r));
      // Only the quit request can end the wait now; a signal merely restarts it.
      pollfd q{quitFd, POLLIN, 0};
      while (::poll(&q, 1, -1) < 0 && errno == EINTR) {
      }
      return true;
    }
    // The bus's next deadline is an absolute monotonic time.
    std::uint64_t until = UINT64_MAX;
    lib.sd_bus_get_timeout(t.bus, &until);
    // Without a deadline from the bus, poll sleeps until a descriptor is ready.
    int timeoutMs = -1;
    if (until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      // A deadline already past gives 0, so poll returns at once; a plain unsigned subtraction
      // would wrap to a huge wait.
      std::uint64_t left = until > nowUsec ? until - nowUsec : 0;
      // Rounds up, so that poll does not wake just before the deadline and spin: 1500 microseconds
      // become 2 ms, and 1 becomes 1 ms. The cap of one minute keeps the value within an int;
      // waking early only costs one more round.
      timeoutMs = static_cast<int>(std::min<std::uint64_t>((left + 999) / 1000, 60'000));
    }
    // The descriptor and its events are asked for in each round, because sd-bus also wants to wait
    // for writing while output is queued.
    pollfd fds[2] = {{lib.sd_bus_get_fd(t.bus), static_cast<short>(lib.sd_bus_get_events(t.bus)), 0},
                     {quitFd, POLLIN, 0}};
    int pr = ::poll(fds, 2, timeoutMs);
    // An interrupted poll is no failure; the next round starts again with sd_bus_process.
    if (pr < 0 && errno != EINTR) return true;
    // Readiness of the bus needs no test here, as the next round processes it anyway.
    if (pr > 0 && fds[1].revents) return true;
  }
}

}  // namespace ravik::platform::sni
