/* The desktop tests' own X client, on the display of $DISPLAY:
 *   x_window list PID   one line "<window id> <name>" per viewable top-level window of process PID
 *   x_window close ID   asks window ID to close, as a window manager's close button does
 *                       (WM_DELETE_WINDOW); exits 0 once the request is sent
 * Without a window manager every top-level window is a child of the root. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = (long)*(unsigned long*)data;
  if (data) XFree(data);
  return pid;
}

static int list(Display* display, long pid) {
  Window root = DefaultRootWindow(display), parent = None, *children = NULL;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 1;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (window_pid(display, children[i], pid_atom) != pid) continue;
    char* name = NULL;
    XFetchName(display, children[i], &name);
    printf("0x%lx %s\n", (unsigned long)children[i], name ? name : "");
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return 0;
}

static int close_window(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, window, False, NoEventMask, &event)) return 1;
  XSync(display, False);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "list") != 0 && strcmp(argv[1], "close") != 0)) {
    fprintf(stderr, "usage: x_window list PID | close ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x_window: no display\n");
    return 1;
  }
  const int status = strcmp(argv[1], "list") == 0 ? list(display, strtol(argv[2], NULL, 10))
                                                  : close_window(display, (Window)strtoul(argv[2], NULL, 0));
  XCloseDisplay(display);
  return status;
}
