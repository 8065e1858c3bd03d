/* The iCalendar writer's libical check: each file named on the command line is parsed with
 * icalparser_parse_string. Output, one line per file: " X-LIC-ERROR:<text>" for each such
 * property anywhere, then "events=<number of VEVENTs>"; "error" when libical gives nothing. */
#include <libical/ical.h>
#include <stdio.h>
#include <stdlib.h>

static char *slurp(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) return NULL;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char *text = malloc((size_t)size + 1);
  size_t n = fread(text, 1, (size_t)size, file);
  text[n] = '\0';
  fclose(file);
  return text;
}

/* Our texts nest three deep; recursion is fine here. */
static void walk(icalcomponent *component, int *events) {
  if (icalcomponent_isa(component) == ICAL_VEVENT_COMPONENT) ++*events;
  for (icalproperty *p = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
    printf(" X-LIC-ERROR:%s", icalproperty_get_xlicerror(p));
  }
  for (icalcomponent *c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    walk(c, events);
  }
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    char *text = slurp(argv[i]);
    icalcomponent *root = text ? icalparser_parse_string(text) : NULL;
    if (!root) {
      puts("error");
    } else {
      int events = 0;
      walk(root, &events);
      printf("events=%d\n", events);
      icalcomponent_free(root);
    }
    free(text);
  }
  return 0;
}
