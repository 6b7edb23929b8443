// Paths of files, on the server and on this computer alike: the server's paths always use "/", and local paths
// here are POSIX paths.

// A folder and the name of an entry in it.
export function childPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}
