// The import of mailboxes from Thunderbird export codes; it arrives with its screen.
export async function importThunderbird() {}
