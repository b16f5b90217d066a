// Go's standard CSV reader on the same list, as a whole process: read every record, keep the
// first two fields of each as a contact, and print how many there were.
package main

import (
	"bufio"
	"encoding/csv"
	"fmt"
	"io"
	"os"
)

type contact struct {
	Name  string
	Phone string
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer f.Close()
	r := csv.NewReader(bufio.NewReader(f))
	var contacts []contact
	for {
		rec, err := r.Read()
		if err == io.EOF {
			break
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		if len(rec) >= 2 {
			contacts = append(contacts, contact{rec[0], rec[1]})
		}
	}
	fmt.Println(len(contacts))
}
