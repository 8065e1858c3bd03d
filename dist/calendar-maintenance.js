// Periodic calendar upkeep; it starts working once remote calendars exist.
export function startCalendarMaintenance() {}
