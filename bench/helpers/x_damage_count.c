// Counts what is drawn into an X window over a number of seconds, from its damage reports, as
// "<rectangles> <bursts> <pixels> <bounding pixels>" on one line: a burst is the rectangles that
// come together (one repaint of the window), pixels sums the rectangles' areas and bounding
// pixels the areas of each burst's bounding box.
//   x_damage_count WINDOW-ID SECONDS      (DISPLAY from the environment)
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: x_damage_count WINDOW-ID SECONDS\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) {
    fprintf(stderr, "no DAMAGE extension\n");
    return 1;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  double seconds = atof(argv[2]);
  XDamageCreate(display, window, XDamageReportRawRectangles);
  XSync(display, False);
  // A new damage object first reports the whole window: left out.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }

  long reports = 0, bursts = 0;
  double pixels = 0, bounding = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0, open = 0;
  double end = now_ms() + seconds * 1e3;
  for (;;) {
    double left = end - now_ms();
    if (left <= 0) break;
    if (XPending(display) == 0) {
      struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
      // A pause of 4 ms between reports ends a burst.
      int wait = open ? 4 : (int)left + 1;
      if (poll(&fd, 1, wait < (int)left + 1 ? wait : (int)left + 1) == 0) {
        if (open) {
          bounding += (double)(x1 - x0) * (y1 - y0);
          bursts += 1;
          open = 0;
        }
        continue;
      }
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != event_base + XDamageNotify) continue;
    XDamageNotifyEvent* damage = (XDamageNotifyEvent*)&event;
    XRectangle* r = &damage->area;
    int ax = r->x, ay = r->y;
    reports += 1;
    pixels += (double)r->width * r->height;
    if (!open) {
      x0 = ax, y0 = ay, x1 = ax + r->width, y1 = ay + r->height;
      open = 1;
    } else {
      if (ax < x0) x0 = ax;
      if (ay < y0) y0 = ay;
      if (ax + r->width > x1) x1 = ax + r->width;
      if (ay + r->height > y1) y1 = ay + r->height;
    }
  }
  if (open) {
    bounding += (double)(x1 - x0) * (y1 - y0);
    bursts += 1;
  }
  printf("%ld %ld %.0f %.0f\n", reports, bursts, pixels, bounding);
  return 0;
}
