/*
 * What a read may cost: the least stored data that can decode to an image,
 * so that a small file claiming a huge image is refused before anything is
 * sized for it; the bytes its strips or tiles really hold, each counted
 * once; what the pieces' own headers say of their size; and the size as
 * messages word it. The match and the read both judge a directory here, so
 * that the read refuses, with the reason, exactly what the match answered
 * as 1 x 1.
 */
#ifndef TIFFLIMITS_H
#define TIFFLIMITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* The directory fields the bounds depend on. */
struct ImageLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t compression = 1;
    uint32_t photometric = UINT32_MAX; /* UINT32_MAX: not given */
    uint32_t bitsPerSample = 1;
    uint32_t samplesPerPixel = 1;
    uint32_t planar = 1;
    uint32_t fillOrder = 1;
    bool tiled = false;
    uint32_t rowsPerStrip = UINT32_MAX; /* strips; the library's default */
    uint32_t tileWidth = 0;             /* tiles */
    uint32_t tileLength = 0;

    /* The width and height of one strip or tile as its scheme codes it. */
    uint64_t PieceWidth() const;
    uint64_t PieceHeight() const;
    /* How many strips or tiles the library expects; 0 when the layout
     * gives no positive piece size. */
    uint64_t Pieces() const;
};

/* The fewest bytes of strips or tiles from which the whole image can
 * decode in its scheme; 0 where the scheme has no such bound (JBIG, LERC:
 * see PieceHeaderRefusal), UINT64_MAX where the scheme cannot code such
 * pieces at all. A lower bound: no real file holds less. */
uint64_t LeastStoredBytes(const ImageLayout &layout);

/*
 * The bytes that strips or tiles hold within data of a known size, each
 * byte counted once however many pieces share it: pieces are added one by
 * one, clipped to the data, and their union taken at the end. Pieces in
 * ascending order (as every writer lays them out) cost nothing to keep;
 * only a layout out of order keeps its ranges, to sort them.
 */
class StoredBytes {
public:
    explicit StoredBytes(uint64_t dataSize) : dataSize_(dataSize) {}
    /* A piece of count bytes at offset. */
    void Add(uint64_t offset, uint64_t count);
    /* The bytes of the pieces added, each counted once. */
    uint64_t Total();

private:
    uint64_t dataSize_;
    uint64_t total_ = 0; /* the union of the pieces up to end_ */
    uint64_t start_ = 0; /* the run of overlapping pieces being joined */
    uint64_t end_ = 0;
    bool any_ = false;
    bool ordered_ = true;
    std::vector<uint64_t> ranges_; /* start, end pairs once out of order */
};

/* The first bytes of the first strip or tile that PieceHeaderRefusal looks
 * at (or, for old-style JPEG, of the interchange stream); a JPEG's frame
 * header may follow a few kilobytes of tables. */
constexpr size_t kPieceHeaderBytes = 16384;

/*
 * Whether what the first piece's own header says refuses the directory:
 * a JBIG header that describes fewer bytes than its strip holds, a LERC
 * blob of another size than its piece, an old-style JPEG frame of a size
 * the library refuses for the page; the reason into reason (a sentence
 * without its image, at most size bytes). false where the header agrees,
 * or where the scheme has none the bytes show.
 */
bool PieceHeaderRefusal(const ImageLayout &layout, const unsigned char *head, size_t length,
                        char *reason, size_t size);
/* Whether PieceHeaderRefusal looks at the scheme's bytes at all: callers
 * need read none for the others. */
bool HasPieceHeader(uint32_t compression);

/* Whether the scheme's pieces exceed what its coder can hold: WebP codes
 * at most 16383 pixels a side. The reason as above. */
bool PieceSizeRefusal(const ImageLayout &layout, char *reason, size_t size);

/* An image's size as messages give it, "width x height". */
struct ImageSizeText {
    ImageSizeText(uint64_t width, uint64_t height);
    char text[48];
};

#endif /* TIFFLIMITS_H */
