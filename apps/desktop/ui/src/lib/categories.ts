// The page's category table; the same lists as the core's, in the same order (the first
// row that lists an extension wins).
export const CATEGORIES = [
  { id: "compressed", exts: "zip rar 7z gz tgz bz2 xz tar arj lzh cab iso z ace sit sitx" },
  { id: "documents", exts: "pdf doc docx xls xlsx ppt pptx odt ods odp txt rtf csv epub mobi djvu" },
  { id: "music", exts: "mp3 wav wma aac m4a flac ogg opus aif aiff ra mid" },
  { id: "programs", exts: "exe msi msix appx apk dmg pkg deb rpm bat jar" },
  { id: "video", exts: "mp4 mkv avi mov wmv flv webm m4v mpg mpeg 3gp ts m2ts vob rm rmvb ogv" },
  { id: "images", exts: "jpg jpeg png gif webp bmp svg tif tiff heic avif ico" },
] as const;

export type CategoryId = (typeof CATEGORIES)[number]["id"];
export type Category = CategoryId | "other";

const SETS = CATEGORIES.map((c) => ({ id: c.id, set: new Set(c.exts.split(" ")) }));

export function categoryOf(name: string | null | undefined): Category {
  const text = name ?? "";
  const dot = text.lastIndexOf(".");
  const ext = dot < 0 ? "" : text.slice(dot + 1).toLowerCase();
  for (const row of SETS) if (row.set.has(ext)) return row.id;
  return "other";
}

export function isHlsAddress(url: string): boolean {
  return /\.m3u8?(?=$|[?#])/i.test(url);
}
