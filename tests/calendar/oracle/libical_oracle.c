/* The second recurrence oracle: libical's icalrecur_iterator over a zoned DTSTART.
 * Input, one query per line: ZONE TAB DTSTART TAB RRULE TAB LAST, where DTSTART and LAST are
 * local times "YYYYMMDDTHHMMSS". Output, one line per query: the local times the iterator
 * gives, up to LAST (at most 20000), separated by blanks; "error" when libical refuses the rule. */
#include <libical/ical.h>
#include <stdio.h>
#include <string.h>

static char *field(char **cursor) {
  char *start = *cursor;
  char *tab = strchr(start, '\t');
  if (tab) {
    *tab = '\0';
    *cursor = tab + 1;
  } else {
    *cursor = start + strlen(start);
  }
  return start;
}

int main(void) {
  static char line[8192];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = '\0';
    char *cursor = line;
    const char *zone_name = field(&cursor);
    const char *start_text = field(&cursor);
    const char *rule_text = field(&cursor);
    const char *last_text = field(&cursor);
    icaltimezone *zone = strcmp(zone_name, "UTC") == 0 ? icaltimezone_get_utc_timezone()
                                                       : icaltimezone_get_builtin_timezone(zone_name);
    struct icaltimetype start = icaltime_from_string(start_text);
    struct icaltimetype last = icaltime_from_string(last_text);
    start = icaltime_set_timezone(&start, zone);
    struct icalrecurrencetype rule = icalrecurrencetype_from_string(rule_text);
    icalrecur_iterator *it = zone && rule.freq != ICAL_NO_RECURRENCE ? icalrecur_iterator_new(rule, start) : NULL;
    if (!it) {
      icalerror_clear_errno();
      puts("error");
      continue;
    }
    int first = 1;
    for (int i = 0; i < 20000; ++i) {
      struct icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      struct icaltimetype local = next;
      local.zone = NULL;
      if (icaltime_compare(local, last) > 0) break;
      char text[32];
      snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", next.year, next.month, next.day, next.hour,
               next.minute, next.second);
      printf(first ? "%s" : " %s", text);
      first = 0;
    }
    putchar('\n');
    icalrecur_iterator_free(it);
  }
  return 0;
}
